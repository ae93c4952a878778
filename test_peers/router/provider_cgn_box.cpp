// provider_cgn_box: a provider's router behind carrier-grade NAT, as many ISP boxes behave: it
// accepts every port mapping and names its 100.64.x.x internet-side address through
// GetExternalIPAddress. A mapping there reaches the box, never the player.
//   provider_cgn_box LAN_ADDRESS EXTERNAL_ADDRESS [permanent-only]
// With "permanent-only" it stands for the many boxes that refuse every lease but 0 (UPnP error
// 725, OnlyPermanentLeasesSupported); give it a public EXTERNAL_ADDRESS to make it a box that
// works once asked for lease 0.
// Serves a version-1 gateway on LAN_ADDRESS (HTTP port 5000, SSDP answered on that address's
// interface), prints "ready", and serves until standard input closes. Run it inside the router
// namespace of miniupnpd_env.sh (with the daemon off), or in netns_run.sh's on 127.0.0.1.
#include <arpa/inet.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "fake_router.h"
#include "hostile_routers.h"

namespace {

using test_peers::http_response;

// An HTTP server hands the text of a request to ProviderBox::answer, which takes the action name
// from a header and the arguments from the body, and returns a finished response string. Accepted
// mappings sit in one in-memory map shared by the add, read, list and delete actions, so an answer
// depends on the requests before it. main builds the box first, then the HTTP server that calls
// it, then the SSDP responder that advertises the server's URL, and keeps all three alive until
// its input ends.
constexpr unsigned short http_port = 5000;

// "service#Action" from the SOAPACTION header, split; empty for a plain GET.
std::pair<std::string, std::string> soap_action(const std::string& request) {
    std::size_t at = request.find("SOAPACTION:");
    // Two spellings of the header name are recognised; both are 11 characters long with the colon,
    // which is the 11 skipped below.
    if (at == std::string::npos) at = request.find("SOAPAction:");
    if (at == std::string::npos) return {};
    const std::size_t line_end = request.find("\r\n", at);
    // If no CRLF follows, line_end is npos and the length stays huge, so substr takes the rest of
    // the request.
    std::string value = request.substr(at + 11, line_end - at - 11);
    std::string cleaned;
    for (char c : value)
        if (c != '"' && c != ' ') cleaned += c;
    // A value of "urn:x:1#AddPortMapping", quotes included, splits into urn:x:1 and
    // AddPortMapping. Without a '#' the result is the same empty pair as for a missing header.
    const std::size_t hash = cleaned.find('#');
    if (hash == std::string::npos) return {};
    return {cleaned.substr(0, hash), cleaned.substr(hash + 1)};
}

std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
}

// The service type from the request's header comes back as the namespace of the response element,
// so the caller sees the type it asked for.
std::string action_answer(const std::string& service, const std::string& action, const std::string& arguments) {
    return http_response("200 OK",
                         envelope("<u:" + action + "Response xmlns:u=\"" + service + "\">" + arguments + "</u:" +
                                  action + "Response>"),
                         true, "Content-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n");
}

// UPnP reports a refused action as HTTP 500 with a SOAP fault; the number the client acts on is
// the errorCode inside the detail element.
std::string fault(int code, const std::string& description) {
    return http_response("500 Internal Server Error",
                         envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                  "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                                  std::to_string(code) + "</errorCode><errorDescription>" + description +
                                  "</errorDescription></UPnPError></detail></s:Fault>"),
                         true, "Content-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n");
}

// Values stay as the text taken from the request, so a read-back returns them unchanged. The lease
// is not counted down: a mapping stays until it is deleted or replaced.
struct Mapping {
    std::string internal_port, internal_client, description, lease;
};

class ProviderBox {
public:
    ProviderBox(std::string external, bool permanent_only)
        : external_(std::move(external)), permanent_only_(permanent_only) {}

    // Called on the HTTP server's one thread only.
    std::string answer(const std::string& request) {
        const auto [service, action] = soap_action(request);
        if (action.empty()) {
            // The path is not looked at, so a GET for any URL receives the description. Other
            // requests without an action get the 404.
            if (request.rfind("GET ", 0) == 0)
                return http_response("200 OK", test_peers::gateway_description("/ctl/IPConn"), true,
                                     "Content-Type: text/xml\r\nConnection: close\r\n");
            return http_response("404 Not Found", "");
        }
        // External port and protocol together identify a mapping, for example "6112/UDP", so the
        // same port can be mapped for TCP and UDP separately. Actions that carry neither element
        // give "/", which they do not use.
        const std::string key = test_peers::request_element(request, "NewExternalPort") + "/" + test_peers::request_element(request, "NewProtocol");
        if (action == "GetExternalIPAddress")
            return action_answer(service, action, "<NewExternalIPAddress>" + external_ + "</NewExternalIPAddress>");
        if (action == "AddPortMapping") {
            // One line per request on standard output, after "ready", for the tests' order checks.
            const std::string asked = "AddPortMapping " + key + " " + test_peers::request_element(request, "NewInternalClient") +
                                      " lease " + test_peers::request_element(request, "NewLeaseDuration");
            // The comparison is on text: "3600" is refused, and so is a missing lease element,
            // which reads as "".
            if (permanent_only_ && test_peers::request_element(request, "NewLeaseDuration") != "0") {
                std::printf("%s: 725\n", asked.c_str());
                std::fflush(stdout);
                return fault(725, "OnlyPermanentLeasesSupported");
            }
            std::printf("%s: accepted\n", asked.c_str());
            // Standard output is usually block-buffered when it is a pipe; the flush lets a reader
            // see the line before the client gets its answer.
            std::fflush(stdout);
            // Adding a key that is already present replaces the old entry, even when it belonged
            // to another internal client.
            mappings_[key] = {test_peers::request_element(request, "NewInternalPort"), test_peers::request_element(request, "NewInternalClient"),
                              test_peers::request_element(request, "NewPortMappingDescription"), test_peers::request_element(request, "NewLeaseDuration")};
            return action_answer(service, action, "");
        }
        if (action == "GetSpecificPortMappingEntry") {
            const auto found = mappings_.find(key);
            if (found == mappings_.end()) return fault(714, "NoSuchEntryInArray");
            const Mapping& m = found->second;
            return action_answer(service, action,
                                 "<NewInternalPort>" + m.internal_port + "</NewInternalPort><NewInternalClient>" +
                                     m.internal_client + "</NewInternalClient><NewEnabled>1</NewEnabled>"
                                     "<NewPortMappingDescription>" + m.description +
                                     "</NewPortMappingDescription><NewLeaseDuration>" + m.lease +
                                     "</NewLeaseDuration>");
        }
        if (action == "GetGenericPortMappingEntry") {
            // The n-th entry in the book's order, for upnpc -l.
            const std::string index_text = test_peers::request_element(request, "NewPortMappingIndex");
            std::size_t index = 0;
            for (char c : index_text) index = index * 10 + static_cast<std::size_t>(c - '0');
            // This check also keeps the advance below inside the map. With two mappings, indexes 0
            // and 1 are answered and 2 gives 713, which tells a listing client to stop.
            if (index_text.empty() || index >= mappings_.size()) return fault(713, "ArrayIndexInvalid");  // past the last mapping
            // The map sorts its keys as text, so "10000/TCP" is listed before "6112/UDP". Adding
            // or deleting between two calls can shift the indexes.
            auto entry = mappings_.begin();
            std::advance(entry, static_cast<long>(index));
            // The key was built with a slash, so one is found here: "6112/UDP" gives back port
            // 6112 and protocol UDP.
            const std::size_t slash = entry->first.find('/');
            const Mapping& m = entry->second;
            return action_answer(service, action,
                                 "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + entry->first.substr(0, slash) +
                                     "</NewExternalPort><NewProtocol>" + entry->first.substr(slash + 1) +
                                     "</NewProtocol><NewInternalPort>" + m.internal_port +
                                     "</NewInternalPort><NewInternalClient>" + m.internal_client +
                                     "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
                                     m.description + "</NewPortMappingDescription><NewLeaseDuration>" + m.lease +
                                     "</NewLeaseDuration>");
        }
        if (action == "DeletePortMapping") {
            // erase returns the number of entries removed, 0 or 1, so deleting the same mapping
            // twice gives 714 the second time.
            if (mappings_.erase(key) == 0) return fault(714, "NoSuchEntryInArray");
            return action_answer(service, action, "");
        }
        return fault(401, "Invalid Action");
    }

private:
    std::string external_;
    bool permanent_only_;
    std::map<std::string, Mapping> mappings_;
};

}  // namespace

int main(int argc, char** argv) {
    in_addr lan{}, external{};
    // A fourth argument other than this exact word leaves the flag false, and the check below then
    // prints the usage.
    const bool permanent_only = argc == 4 && std::string(argv[3]) == "permanent-only";
    // The count is tested first, so argv[1] and argv[2] are read only when they exist. The parsed
    // external address serves as a format check; the box is given the original text.
    if ((argc != 3 && !permanent_only) || inet_pton(AF_INET, argv[1], &lan) != 1 ||
        inet_pton(AF_INET, argv[2], &external) != 1) {
        std::fprintf(stderr, "usage: provider_cgn_box LAN_ADDRESS EXTERNAL_ADDRESS [permanent-only]\n");
        return 2;
    }
    ProviderBox box(argv[2], permanent_only);
    test_peers::HttpReply reply;
    // The lambda holds a reference, so box must outlive the server. Being declared earlier, it is
    // destroyed after it.
    reply.respond = [&box](const std::string& request) { return box.answer(request); };
    test_peers::FakeHttpServer server(std::move(reply), ntohl(lan.s_addr), http_port);
    test_peers::FakeSsdpResponder ssdp({{test_peers::ssdp_answer(server.url("/rootDesc.xml"))}}, ntohl(lan.s_addr));
    if (server.port() == 0 || !ssdp.ready()) {
        std::fprintf(stderr, "provider_cgn_box: could not open its sockets on %s\n", argv[1]);
        return 1;
    }
    // Printed after both sockets have been checked, so a parent process can wait for this line
    // before it sends anything.
    std::printf("ready\n");
    std::fflush(stdout);
    char sink[256];
    // Input is read and thrown away; fgets returns null once the other end closes the pipe, and
    // leaving main then stops the SSDP responder before the HTTP server.
    while (std::fgets(sink, sizeof sink, stdin) != nullptr) {
    }
    return 0;
}
