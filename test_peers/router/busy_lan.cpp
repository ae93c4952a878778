/*
 * Plays the UPnP devices that crowd a home network, each with an HTTP server for its description
 * and a UDP socket that answers SSDP searches from the device's own address. busy_lan_devices
 * builds the records, and the BusyLan constructor opens the sockets and starts its thread only
 * once all of them are up. That thread runs serve(), which reads searches from the multicast group
 * and answers each one for every device in turn. devices_, servers_ and senders_ share one index,
 * so entry n of each belongs to the same device.
 */
#include "busy_lan.h"

#include <cctype>
#include <utility>

namespace test_peers {

namespace {

// Longest single wait in serve(), and so roughly how long the destructor waits for an idle thread
// to see stop_.
constexpr int poll_ms = 20;

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// One base name yields all three paths: "cd" gives /cd.xml, /cd/control and /cd/event. The
// arguments go in unescaped, so they must already be valid XML text.
std::string service(const std::string& type, const std::string& id, const std::string& base) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + id + "</serviceId><SCPDURL>/" + base +
           ".xml</SCPDURL><controlURL>/" + base + "/control</controlURL><eventSubURL>/" + base +
           "/event</eventSubURL></service>";
}

// inner lands inside the device element after the UDN, so it can carry a service list, embedded
// devices or a presentation URL. uuid comes without its "uuid:" prefix, which is added here.
std::string root(const std::string& device_type, const std::string& name, const std::string& maker,
                 const std::string& model, const std::string& uuid, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device><deviceType>" +
           device_type + "</deviceType><friendlyName>" + name + "</friendlyName><manufacturer>" + maker +
           "</manufacturer><modelName>" + model + "</modelName><UDN>uuid:" + uuid + "</UDN>" + inner +
           "</device></root>\r\n";
}

const std::string av = "urn:schemas-upnp-org:service:";
const std::string av_id = "urn:upnp-org:serviceId:";

// Shared by the TV and by the renderer embedded in the speaker, so a change here alters both
// descriptions.
std::string media_renderer_services() {
    return "<serviceList>" + service(av + "RenderingControl:1", av_id + "RenderingControl", "rc") +
           service(av + "ConnectionManager:1", av_id + "ConnectionManager", "cm") +
           service(av + "AVTransport:1", av_id + "AVTransport", "avt") + "</serviceList>";
}

}  // namespace

std::vector<LanDevice> busy_lan_devices(const std::vector<std::uint32_t>& addresses, std::uint32_t router_address) {
    // A missing address becomes 0, which a bind takes as "any local address"; addresses beyond the
    // fifth are ignored.
    auto at = [&addresses](std::size_t n) { return n < addresses.size() ? addresses[n] : 0u; };
    return {
        {"tv", at(0),
         root("urn:schemas-upnp-org:device:MediaRenderer:1", "Living room TV", "Example Displays", "UHD 55",
              "5f3c0a10-0001-4000-8000-00000000a001", media_renderer_services())},
        {"nas", at(1),
         root("urn:schemas-upnp-org:device:MediaServer:1", "Family storage", "Example Storage", "DS-2",
              "5f3c0a10-0002-4000-8000-00000000a002",
              "<serviceList>" + service(av + "ContentDirectory:1", av_id + "ContentDirectory", "cd") +
                  service(av + "ConnectionManager:1", av_id + "ConnectionManager", "cm") + "</serviceList>")},
        {"printer", at(2),
         root("urn:schemas-upnp-org:device:Printer:1", "Office printer", "Example Printing", "LaserJet-ish 400",
              "5f3c0a10-0003-4000-8000-00000000a003",
              "<serviceList>" + service(av + "PrintBasic:1", av_id + "PrintBasic", "print") + "</serviceList>")},
        {"light_bridge", at(3),
         root("urn:schemas-upnp-org:device:Basic:1", "Lights", "Example Lighting", "Bridge 2",
              "5f3c0a10-0004-4000-8000-00000000a004", "<presentationURL>index.html</presentationURL>")},
        {"speaker", at(4),
         root("urn:schemas-upnp-org:device:ZonePlayer:1", "Kitchen speaker", "Example Audio", "One",
              "5f3c0a10-0005-4000-8000-00000000a005",
              "<serviceList>" + service(av + "AlarmClock:1", av_id + "AlarmClock", "alarm") + "</serviceList>"
              "<deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
              "<friendlyName>Kitchen speaker renderer</friendlyName><UDN>uuid:5f3c0a10-0005-4000-8000-00000000a0a5</UDN>" +
                  media_renderer_services() + "</device></deviceList>")},
        // The router's own setup device: a root device on the gateway's address that is not the
        // gateway's IGD.
        {"wifi_setup", router_address,
         root("urn:schemas-wifialliance-org:device:WFADevice:1", "Router Wi-Fi setup", "Example Networks", "AX-3000",
              "5f3c0a10-0006-4000-8000-00000000a006",
              "<serviceList>" +
                  service("urn:schemas-wifialliance-org:service:WFAWLANConfig:1",
                          "urn:wifialliance-org:serviceId:WFAWLANConfig1", "wps") +
                  "</serviceList>")},
    };
}

// Walks the request line by line and returns the value of the first ST header, its name matched in
// either case. "ST: ssdp:all" gives "ssdp:all", while a bare "ST:" fails the length test and is
// passed over.
std::string search_target(const std::string& search) {
    std::size_t line = 0;
    while (line < search.size()) {
        const std::size_t end = search.find("\r\n", line);
        const std::string text = search.substr(line, end == std::string::npos ? std::string::npos : end - line);
        if (text.size() > 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'S' &&
            std::toupper(static_cast<unsigned char>(text[1])) == 'T' && text[2] == ':') {
            // Index 3 is the character just after "ST:". Leading spaces are skipped, but trailing
            // ones stay in the result.
            std::size_t value = 3;
            while (value < text.size() && text[value] == ' ') ++value;
            return text.substr(value);
        }
        // No further CRLF means the text just examined was the last line, and stepping on from
        // npos would wrap round.
        if (end == std::string::npos) break;
        line = end + 2;
    }
    return "";
}

// Any early return leaves ready_ false and no thread running, so callers must check ready() before
// relying on answers.
BusyLan::BusyLan(std::vector<LanDevice> devices, std::uint32_t interface_address, int answers_per_search)
    : devices_(std::move(devices)), answers_per_search_(answers_per_search) {
    for (const LanDevice& device : devices_) {
        // The server listens on a port the system picks, which is why location() has to ask it for
        // the number.
        servers_.push_back(std::make_unique<FakeHttpServer>(
            HttpReply{http_response("200 OK", device.description, true,
                                    "Content-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n")},
            device.address));
        // Binding to the device's address makes its answers come from there; unbound, the system
        // would choose the source address by route and the devices could all look like one host.
        net::Socket sender(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(device.address);
        if (!sender.valid() || bind(sender.get(), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return;
        senders_.push_back(std::move(sender));
        // FakeHttpServer reports port 0 when it could not listen.
        if (servers_.back()->port() == 0) return;
    }
    listener_.reset(socket(AF_INET, SOCK_DGRAM, 0));
    int reuse = 1;
    // Has to be set before the bind, so that port 1900 can be shared with another listener that
    // also allows it.
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = inet_addr("239.255.255.250");
    group.sin_port = htons(1900);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group.sin_addr.s_addr;
    membership.imr_interface.s_addr = htonl(interface_address);
    // The socket is bound to the group address itself, so on Linux it gets only datagrams sent to
    // that group. The join picks the interface on which they are received.
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
        setsockopt(listener_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        listener_.reset();
        return;
    }
    // Set before the thread starts and not touched by serve(), so a plain bool is enough.
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
}

// The thread uses the sockets and vectors, so it is joined before the members are destroyed. It is
// not joinable when the constructor returned early.
BusyLan::~BusyLan() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// n must be below size(), as it is not checked. The serving thread calls this too, which works
// without a lock because neither vector changes after construction.
std::string BusyLan::location(std::size_t n) const {
    return "http://" + dotted(devices_[n].address) + ":" + std::to_string(servers_[n]->port()) + "/description.xml";
}

// Sums accepted connections whatever path they ask for, since these servers send the description
// to every request.
int BusyLan::description_requests() const {
    int total = 0;
    for (const auto& server : servers_) total += server->connections();
    return total;
}

void BusyLan::serve() {
    std::vector<char> buffer(65536);
    while (!stop_) {
        if (net::wait_readable(listener_.get(), poll_ms) != 1) continue;
        sockaddr_in from{};
        const int received = net::receive_datagram(listener_.get(), buffer.data(), buffer.size(), &from);
        if (received <= 0) continue;
        const std::string search(buffer.data(), static_cast<std::size_t>(received));
        // Drops other traffic to the group, such as NOTIFY announcements; the match is
        // case-sensitive.
        if (search.compare(0, 8, "M-SEARCH") != 0) continue;
        ++searches_;
        const std::string target = search_target(search);
        // The rounds are the outer loop, so every device answers once before any repeats: six
        // devices and two rounds give twelve answers in the order 0 to 5, then 0 to 5 again.
        for (int round = 0; round < answers_per_search_; ++round) {
            for (std::size_t n = 0; n < devices_.size(); ++n) {
                // The requested target is echoed in both ST and USN, so each device claims to
                // match whatever was asked. A search without a target gets an empty ST.
                const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " +
                                           location(n) + "\r\nSERVER: Linux/4.9 UPnP/1.0 " + devices_[n].kind +
                                           "/1.0\r\nST: " + target + "\r\nUSN: uuid:" + devices_[n].kind +
                                           "::" + target + "\r\n\r\n";
                // Goes straight back to the searcher's address and port. Only sends that succeed
                // are counted, so the total can fall below devices times rounds.
                if (sendto(senders_[n].get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                           sizeof from) > 0)
                    ++answers_;
            }
        }
    }
}

}  // namespace test_peers
