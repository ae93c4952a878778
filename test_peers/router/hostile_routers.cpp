/*
 * Builds named routers that test how a UPnP client copes with slow, dead, flooding or deceptive
 * gateways. A name is looked up in the router_behaviours table, and its start function returns a
 * HostileRouter that owns the HTTP servers, black holes and SSDP responder it needs. The peers are
 * created first, because the SSDP answer carries the description URL with a port known only once
 * the server listens. Descriptions come from gateway_description or flood_description, and control
 * replies from soap_answer and soap_fault. Only lease_refusing_gateway keeps mappings from one
 * request to the next.
 */
#include "hostile_routers.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace test_peers {

// The text of the first <name>...</name> in `text`, or "".
std::string request_element(const std::string& text, const std::string& name) {
    // Matches plain text, not parsed XML, so a tag with attributes or a namespace prefix is not
    // found.
    const std::string open = "<" + name + ">";
    const std::size_t start = text.find(open);
    if (start == std::string::npos) return "";
    // Searching from start skips a closing tag that stands before the opening one.
    const std::size_t end = text.find("</" + name + ">", start);
    if (end == std::string::npos) return "";
    // For "<NewProtocol>TCP</NewProtocol>" start is 0, the opening tag is 13 long and end is 16,
    // which leaves the 3 characters "TCP".
    return text.substr(start + open.size(), end - start - open.size());
}

namespace {

using Answers = std::vector<FakeSsdpResponder::Answer>;

// Split evenly over the four kinds in ssdp_flood, 25 of each.
constexpr std::size_t flood_answers = 100;  // per search

// Without a length the client can recognise the end of the body only by the connection closing.
std::string headers_without_length(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body;
}

std::string complete_response(const std::string& body) {
    return http_response("200 OK", body, true, "Content-Type: text/xml\r\n");
}

// The router owns the server through a pointer, so the returned reference stays valid when more
// servers are added.
FakeHttpServer& add_server(HostileRouter& router, HttpReply reply) {
    router.servers.push_back(std::make_unique<FakeHttpServer>(std::move(reply)));
    return *router.servers.back();
}

BlackHole& add_black_hole(HostileRouter& router) {
    router.black_holes.push_back(std::make_unique<BlackHole>());
    return *router.black_holes.back();
}

// The responder starts answering as soon as it is built, so the peer behind location should
// already exist.
void answer_with(HostileRouter& router, const std::string& location) {
    router.ssdp = std::make_unique<FakeSsdpResponder>(Answers{{ssdp_answer(location)}});
}

// One description server answering every connection (description and control) in `mode`.
std::unique_ptr<HostileRouter> one_server(const std::string& reply, ReplyMode mode) {
    // The server comes first because its URL contains the port it was given.
    auto router = std::make_unique<HostileRouter>();
    FakeHttpServer& server = add_server(*router, HttpReply{reply, mode});
    answer_with(*router, server.url("/rootDesc.xml"));
    return router;
}

std::unique_ptr<HostileRouter> healthy() {
    return one_server(complete_response(gateway_description("/ctl/IPConn")), ReplyMode::close_after_reply);
}

std::unique_ptr<HostileRouter> no_gateway() {
    auto router = std::make_unique<HostileRouter>();
    // An empty script still opens the socket and records searches, so ready() keeps its meaning
    // while the client hears nothing.
    router->ssdp = std::make_unique<FakeSsdpResponder>(Answers{});
    return router;
}

// The empty reply is never sent; silent mode only reads.
std::unique_ptr<HostileRouter> silent() { return one_server("", ReplyMode::silent); }

std::unique_ptr<HostileRouter> drip() {
    // Uses the default interval of one byte per second. The headers announce the full length, so
    // the client can tell that the reply is unfinished.
    return one_server(complete_response(gateway_description("/ctl/IPConn")), ReplyMode::drip);
}

// The data has no announced length and ends at HttpReply's default flood_bytes, 100 MiB, or
// earlier if the client closes.
std::unique_ptr<HostileRouter> endless_data() { return one_server("HTTP/1.1 200 OK\r\n\r\n", ReplyMode::flood); }

std::unique_ptr<HostileRouter> never_closed() {
    // The whole description arrives at once, but with neither a length nor a close the client has
    // to decide for itself when it is complete.
    return one_server(headers_without_length(gateway_description("/ctl/IPConn")), ReplyMode::keep_open);
}

std::unique_ptr<HostileRouter> refused() {
    auto router = std::make_unique<HostileRouter>();
    // Here a connect fails at once, whereas in dead_address it hangs until the client's own
    // time-out.
    answer_with(*router, "http://127.0.0.1:" + std::to_string(refused_port()) + "/rootDesc.xml");
    return router;
}

std::unique_ptr<HostileRouter> dead_address() {
    auto router = std::make_unique<HostileRouter>();
    // The router keeps the black hole, since its port behaves this way only while its sockets
    // exist.
    answer_with(*router, add_black_hole(*router).url("/rootDesc.xml"));
    return router;
}

// Many answers to each search: junk that is not a usable answer, and locations that are dead,
// refused or silent. No usable gateway among them.
std::unique_ptr<HostileRouter> ssdp_flood() {
    auto router = std::make_unique<HostileRouter>();
    const std::string dead = add_black_hole(*router).url("/rootDesc.xml");
    const std::string refusing = "http://127.0.0.1:" + std::to_string(refused_port()) + "/rootDesc.xml";
    const std::string quiet = add_server(*router, HttpReply{"", ReplyMode::silent}).url("/rootDesc.xml");
    Answers answers;
    // Answers 0, 4, 8 and so on carry a 404 status with the dead location, so a client that
    // ignores the status line would try to connect there.
    for (std::size_t i = 0; i < flood_answers; ++i) {
        switch (i % 4) {
        case 0: answers.push_back({"HTTP/1.1 404 Not Found\r\nLOCATION: " + dead + "\r\n\r\n"}); break;
        case 1: answers.push_back({ssdp_answer(dead)}); break;
        case 2: answers.push_back({ssdp_answer(refusing)}); break;
        default: answers.push_back({ssdp_answer(quiet)}); break;
        }
    }
    // The answers have no delay, so each search sets off the whole burst at once.
    router->ssdp = std::make_unique<FakeSsdpResponder>(std::move(answers));
    return router;
}

// A healthy gateway whose description hides the wanted device or service behind a flood of
// empty siblings, just under the read cap.
template <FloodPlace Place, int Version = 1>
std::unique_ptr<HostileRouter> flood() {
    auto router = std::make_unique<HostileRouter>();
    HttpReply reply;
    // Place and Version are template arguments and need no capture, and each instantiation is a
    // plain function that the behaviour table can name. The description is rebuilt for every GET,
    // while any other request gets a short 200 reply.
    reply.respond = [](const std::string& request) {
        return request.rfind("GET ", 0) == 0
                   ? complete_response(flood_description(Place, flood_siblings_under_cap(Place), "/ctl/IPConn", Version))
                   : http_response("200 OK", "<ok/>");
    };
    // respond works because a new HttpReply defaults to close_after_reply, the one mode that calls
    // it.
    answer_with(*router, add_server(*router, std::move(reply)).url("/rootDesc.xml"));
    return router;
}

// Router texts that try to act on the terminal and forge a verdict line: escape sequences (an
// OSC title, a screen clear, the 8-bit CSI), BEL, CR and LF.
const std::string forged_text = "\x1b]0;owned\x07\x1b[2J\rX\r\nverdict: hosting is ready\n\x9b" "31mready";

// The action name forms both the opening and the closing response tag, and arguments is inserted
// as it stands. With "AddPortMapping" and "" the body holds an empty AddPortMappingResponse
// element.
std::string soap_answer(const std::string& action, const std::string& arguments) {
    return http_response("200 OK", "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                   "<s:Body><u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
                                       arguments + "</u:" + action + "Response></s:Body></s:Envelope>");
}

// UPnP control errors travel as HTTP 500 with the code inside the SOAP fault. The description is
// not escaped, so forged_text reaches the client byte for byte.
std::string soap_fault(int code, const std::string& description) {
    return http_response("500 Internal Server Error",
                         "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                         "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + std::to_string(code) +
                             "</errorCode><errorDescription>" + description +
                             "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

// Every text the router controls carries the forged text: the mapping's description that the
// port holder's entry names, and the refusal of the mapping.
std::unique_ptr<HostileRouter> forged_texts() {
    auto router = std::make_unique<HostileRouter>();
    HttpReply reply;
    // A GET is taken as the description fetch; everything else is told apart by the action named
    // in the request.
    reply.respond = [](const std::string& request) {
        if (request.rfind("GET ", 0) == 0) return complete_response(gateway_description("/ctl/IPConn"));
        // The closing quote belongs to the SOAPACTION value and pins the end of the name, so a
        // longer action with the same beginning does not match.
        if (request.find("#GetSpecificPortMappingEntry\"") != std::string::npos)
            return soap_answer("GetSpecificPortMappingEntry",
                               "<NewInternalPort>3658</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient>"
                               "<NewEnabled>1</NewEnabled><NewPortMappingDescription>" + forged_text +
                                   "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>");
        if (request.find("#GetExternalIPAddress\"") != std::string::npos)
            return soap_answer("GetExternalIPAddress", "<NewExternalIPAddress>" + forged_text + "</NewExternalIPAddress>");
        // Reached by every remaining action, AddPortMapping included, so no mapping ever succeeds
        // here.
        return soap_fault(718, forged_text);
    };
    answer_with(*router, add_server(*router, std::move(reply)).url("/rootDesc.xml"));
    return router;
}

// The forged text in the control URL, which router_check prints and quotes in its errors.
std::unique_ptr<HostileRouter> forged_control_url() {
    // The control characters sit in the body, not in the headers, and Content-Length counts them,
    // so the HTTP framing stays intact.
    return one_server(complete_response(gateway_description("/ctl/" + forged_text)), ReplyMode::close_after_reply);
}

// The forged text in the search answer's LOCATION (up to its first CR, as the game reads it).
std::unique_ptr<HostileRouter> forged_location() {
    auto router = std::make_unique<HostileRouter>();
    FakeHttpServer& server = add_server(*router, HttpReply{complete_response(gateway_description("/ctl/IPConn"))});
    // Written out instead of using forged_text, whose CR would end the header value early. The
    // literal is split after \x9b because the digits 31 would otherwise be read as part of the hex
    // escape.
    answer_with(*router, server.url("/rootDesc.xml") + "\x1b[2J\x07\nverdict: hosting is ready\x9b" "31m");
    return router;
}

// A good description whose control service misbehaves on a second peer.
template <typename MakeControl>
std::unique_ptr<HostileRouter> bad_control(MakeControl make_control_url) {
    auto router = std::make_unique<HostileRouter>();
    // Runs before the description is built, as the URL goes into it. The callable also adds its
    // peer to the router, which keeps that peer alive as long as the description server.
    const std::string control_url = make_control_url(*router);
    FakeHttpServer& description = add_server(*router, HttpReply{complete_response(gateway_description(control_url))});
    answer_with(*router, description.url("/rootDesc.xml"));
    return router;
}

std::unique_ptr<HostileRouter> control_drip() {
    // Only the control server drips; the description arrives normally, so the client gets as far
    // as the mapping step before it slows down.
    return bad_control([](HostileRouter& router) {
        return add_server(router, HttpReply{http_response("200 OK", "<ok/>"), ReplyMode::drip}).url("/ctl/IPConn");
    });
}

std::unique_ptr<HostileRouter> control_dead() {
    // The control URL is absolute and names a different port from the description's, so the client
    // must not assume that both share a host and port.
    return bad_control([](HostileRouter& router) { return add_black_hole(router).url("/ctl/IPConn"); });
}

std::unique_ptr<HostileRouter> permanent_leases_only() {
    auto router = std::make_unique<HostileRouter>();
    // It names no internet-side address: like every router here, it is not one players reach.
    answer_with(*router, add_server(*router, lease_refusing_gateway(725, false, "")).url("/rootDesc.xml"));
    return router;
}

}  // namespace

// Builds a gateway that remembers mappings and can refuse them. A fault of 0 accepts every lease;
// any other value refuses timed leases, and permanent ones too when refuses_permanent is set. With
// 725 and false, a lease of "3600" gets fault 725 and a lease of "0" is stored.
HttpReply lease_refusing_gateway(int fault, bool refuses_permanent, const std::string& external_address) {
    // Values are kept as the text the client sent, so a later query returns exactly that; a stored
    // lease does not count down.
    struct Entry {
        std::string internal_port, internal_client, description, lease;
    };
    struct Book {
        std::mutex mutex;
        std::map<std::string, Entry> entries;  // by "port/protocol"
    };
    // The handler sits in a std::function, which must be copyable, and a mutex is not. Sharing the
    // book also means that copies of one reply work on the same mappings, so gateways that should
    // be independent need a call each.
    auto book = std::make_shared<Book>();
    HttpReply reply;
    reply.respond = [book, fault, refuses_permanent, external_address](const std::string& request) {
        if (request.rfind("GET ", 0) == 0) return complete_response(gateway_description("/ctl/IPConn"));
        // Gives "3658/UDP", for example, so TCP and UDP mappings of one port are separate entries.
        // An action without these elements gets the key "/", which does no harm because it is not
        // looked up.
        const std::string key = request_element(request, "NewExternalPort") + "/" + request_element(request, "NewProtocol");
        // Held until the reply is built, since the query branch reads an entry by reference. It
        // matters when several servers run copies of this reply.
        std::lock_guard<std::mutex> lock(book->mutex);
        if (request.find("#AddPortMapping\"") != std::string::npos) {
            const std::string lease = request_element(request, "NewLeaseDuration");
            // Compares text, so only the exact string "0" counts as permanent; a request that
            // names no lease yields "" and is refused like a timed one.
            if (fault != 0 && (lease != "0" || refuses_permanent))
                return soap_fault(fault, fault == 725 ? "OnlyPermanentLeasesSupported" : "Refused");
            // A second mapping for the same key replaces the first, whichever client holds it; no
            // conflict fault is raised.
            book->entries[key] = {request_element(request, "NewInternalPort"), request_element(request, "NewInternalClient"),
                                  request_element(request, "NewPortMappingDescription"), lease};
            return soap_answer("AddPortMapping", "");
        }
        if (request.find("#GetSpecificPortMappingEntry\"") != std::string::npos) {
            const auto found = book->entries.find(key);
            // A port that was never mapped, or whose mapping was refused, ends here.
            if (found == book->entries.end()) return soap_fault(714, "NoSuchEntryInArray");
            const Entry& entry = found->second;
            return soap_answer("GetSpecificPortMappingEntry",
                               "<NewInternalPort>" + entry.internal_port + "</NewInternalPort><NewInternalClient>" +
                                   entry.internal_client + "</NewInternalClient><NewEnabled>1</NewEnabled>"
                                   "<NewPortMappingDescription>" + entry.description +
                                   "</NewPortMappingDescription><NewLeaseDuration>" + entry.lease +
                                   "</NewLeaseDuration>");
        }
        // external_address may be empty, and the reply then succeeds with an empty element.
        if (request.find("#GetExternalIPAddress\"") != std::string::npos)
            return soap_answer("GetExternalIPAddress", "<NewExternalIPAddress>" + external_address + "</NewExternalIPAddress>");
        // Any other action ends here, DeletePortMapping included, so entries last as long as the
        // book.
        return soap_fault(401, "Invalid Action");
    };
    return reply;
}

// A router without a responder can still be ready, because a null ssdp is skipped. Each kind of
// peer reports failure its own way: the responder and black holes through ready(), the HTTP
// servers through port 0.
bool HostileRouter::ready() const {
    if (ssdp && !ssdp->ready()) return false;
    for (const auto& server : servers)
        if (server->port() == 0) return false;
    for (const auto& hole : black_holes)
        if (!hole->ready()) return false;
    return true;
}

// The connection service lies three devices deep: gateway, WAN device, WAN connection device.
// control_url may be a path or an absolute URL and is inserted without escaping, which
// forged_control_url relies on.
std::string gateway_description(const std::string& control_url) {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList>"
           "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList>"
           "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<controlURL>" +
           control_url +
           "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

const char* flood_place_name(FloodPlace place) {
    switch (place) {
    case FloodPlace::level1: return "level1";
    case FloodPlace::level2: return "level2";
    case FloodPlace::level3: return "level3";
    case FloodPlace::services: return "services";
    }
    // Reached only by a value outside the enumeration. With no default case, compilers can warn
    // when a new place lacks a name.
    return "";
}

// "<service/>" is 10 bytes and "<device/>" 9, so the filler comes to 1,000,000 or 990,000 bytes. A
// longer filler element or a higher count moves the document towards the read cap, beyond which
// the client would not reach the real entry.
int flood_siblings_under_cap(FloodPlace place) { return place == FloodPlace::services ? 100000 : 110000; }

std::string flood_description(FloodPlace place, int siblings, const std::string& control_url, int version) {
    // Every version other than 2 is written as 1, and the same suffix goes on all device types and
    // the service type.
    const std::string v = version == 2 ? ":2" : ":1";
    std::string filler;
    const char* const empty = place == FloodPlace::services ? "<service/>" : "<device/>";
    // Ten bytes cover the longer of the two elements, so the string does not grow in steps.
    // siblings must not be negative, as the cast would turn it into a huge size.
    filler.reserve(static_cast<std::size_t>(siblings) * 10);
    for (int i = 0; i < siblings; ++i) filler += empty;
    // Returns the filler at the chosen place and nothing at the other three, so one template
    // serves all four. The filler always comes before the real element, and a parser has to get
    // past every empty sibling to find it.
    auto at = [&](FloodPlace here) { return place == here ? filler : std::string(); };
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + at(FloodPlace::level1) +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice" + v + "</deviceType><deviceList>" +
           at(FloodPlace::level2) + "<device><deviceType>urn:schemas-upnp-org:device:WANDevice" + v +
           "</deviceType><deviceList>" + at(FloodPlace::level3) +
           "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice" + v + "</deviceType><serviceList>" +
           at(FloodPlace::services) + "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection" + v +
           "</serviceType><controlURL>" +
           control_url + "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

const std::vector<HostileBehaviour>& router_behaviours() {
    // Built on the first call and kept until the program ends, so references and pointers into it
    // stay valid. Names must be unique because the lookup stops at the first match. Nothing is
    // opened until an entry's start function is called.
    static const std::vector<HostileBehaviour> behaviours = {
        {"healthy", "answers everything at once and closes", healthy},
        {"no_gateway", "nobody answers the search", no_gateway},
        {"silent", "accepts the description request, never answers, never closes", silent},
        {"drip", "sends the description one byte a second", drip},
        {"endless_data", "answers the description request with endless data", endless_data},
        {"never_closed", "answers without a length and never closes the connection", never_closed},
        {"refused", "points at a port that refuses connections", refused},
        {"dead_address", "points at an address that never answers a connect", dead_address},
        {"ssdp_flood", "floods the search with answers, some pointing at dead addresses", ssdp_flood},
        {"control_drip", "sends the port-mapping answer one byte a second", control_drip},
        {"control_dead", "puts the port-mapping service at an address that never answers", control_dead},
        {"forged_texts", "puts escape sequences and a forged verdict line in every text it answers", forged_texts},
        {"forged_control_url", "puts escape sequences and a forged verdict line in its control URL", forged_control_url},
        {"forged_location", "puts escape sequences and a forged verdict line in its LOCATION", forged_location},
        {"flood_level1", "hides the gateway device behind 110,000 empty devices", flood<FloodPlace::level1>},
        {"flood_level2", "hides the WAN device behind 110,000 empty devices", flood<FloodPlace::level2>},
        {"flood_level3", "hides the WAN connection device behind 110,000 empty devices", flood<FloodPlace::level3>},
        {"flood_services", "hides the connection service behind 100,000 empty services", flood<FloodPlace::services>},
        {"flood_v2_services", "an IGD version 2 gateway hiding its service behind 100,000 empty services",
         flood<FloodPlace::services, 2>},
        {"permanent_leases_only", "refuses every lease but 0 with error 725, keeps what it accepts, names no address",
         permanent_leases_only},
    };
    return behaviours;
}

// Returns a pointer into the static table, which the caller must not delete, or null for an
// unknown name. An empty name matches no entry, so it gives null as well.
const HostileBehaviour* find_router_behaviour(const std::string& name) {
    // name is a std::string, so this compares the characters and not the pointers.
    for (const HostileBehaviour& behaviour : router_behaviours())
        if (name == behaviour.name) return &behaviour;
    return nullptr;
}

}  // namespace test_peers
