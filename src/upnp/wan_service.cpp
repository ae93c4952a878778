/*
 * Picks the WAN connection service out of a router's description XML, accepting version 1 or 2 of
 * each type. find_wan_service parses the text, settles the base URL and sends walk down the device
 * levels; scan_services then notes the first usable IP and PPP services in a shared Found. One
 * WalkClock is passed through the whole recursion, so the deadline covers the walk as a whole and
 * not each list.
 */
#include "upnp/wan_service.h"

#include <cstdlib>
#include <cstring>

#include "upnp/attempt_trace.h"
#include "upnp/device_origin.h"

namespace upnp {

namespace {

const char device_prefix[] = "urn:schemas-upnp-org:device:";
const char service_prefix[] = "urn:schemas-upnp-org:service:";
const char* const device_levels[] = {"InternetGatewayDevice", "WANDevice", "WANConnectionDevice"};

// Version 1 or 2 when `text` is exactly prefix + kind + ":1" or ":2", else 0.
int typed_version(const char* text, const char* prefix, const char* kind) {
    if (text == nullptr) return 0;
    const std::size_t prefix_length = std::strlen(prefix);
    const std::size_t kind_length = std::strlen(kind);
    // The second comparison may start at prefix_length only because the first has shown that the
    // text reaches that far.
    if (std::strncmp(text, prefix, prefix_length) != 0 || std::strncmp(text + prefix_length, kind, kind_length) != 0)
        return 0;
    const char* version = text + prefix_length + kind_length;
    // The tests run left to right and stop at the terminator, so a short text is not read past its
    // end; ":10" fails on the third one.
    if (version[0] != ':' || (version[1] != '1' && version[1] != '2') || version[2] != '\0') return 0;
    return version[1] - '0';
}

// The walk reads the clock once per this many list entries.
constexpr int clock_stride = 256;

// Counts the walk's steps and says when the attempt's deadline has passed.
class WalkClock {
public:
    explicit WalkClock(ExchangeScope& scope) : scope_(scope) {}
    bool out_of_time() {
        // Once expired it stays so, which makes the outer levels of the recursion stop at once
        // instead of counting another 256 steps.
        if (expired_) return true;
        if (++steps_ % clock_stride != 0 || !scope_.deadline().out_of_time()) return false;
        scope_.ran_out(AttemptStep::description_walk);
        expired_ = true;
        return true;
    }
    bool expired() const { return expired_; }

private:
    ExchangeScope& scope_;
    int steps_ = 0;
    bool expired_ = false;
};

// Borrowed pointers into the parsed tree, valid only while that tree lives. Each type is set
// together with its control URL, so a non-null type means that both are there.
struct Found {
    const char* ip_type = nullptr;
    const char* ip_control = nullptr;
    const char* ppp_type = nullptr;
    const char* ppp_control = nullptr;
};

void scan_services(const XmlNode& device, Found& found, WalkClock& clock) {
    XmlNode list = device.next_child("serviceList", nullptr);
    int position = 0;
    for (XmlNode service = list.next_child("service", &position); !service.is_empty() && !clock.out_of_time();
         service = list.next_child("service", &position)) {
        const char* type = child_text(service, "serviceType");
        const char* control = child_text(service, "controlURL");
        if (control == nullptr) continue;
        if (found.ip_type == nullptr && typed_version(type, service_prefix, "WANIPConnection") != 0) {
            found.ip_type = type;
            found.ip_control = control;
        } else if (found.ppp_type == nullptr && typed_version(type, service_prefix, "WANPPPConnection") != 0) {
            found.ppp_type = type;
            found.ppp_control = control;
        }
    }
}

// Depth is bounded by the three levels.
void walk(const XmlNode& parent, int level, Found& found, WalkClock& clock) {
    // Only an IP service ends the search early. If the first connection device offers just PPP and
    // a later one offers IP, the walk goes on and IP is found; a branch without a result likewise
    // leaves its siblings to be tried.
    int position = 0;
    for (XmlNode device = parent.next_child("device", &position);
         !device.is_empty() && found.ip_type == nullptr && !clock.out_of_time();
         device = parent.next_child("device", &position)) {
        if (typed_version(child_text(device, "deviceType"), device_prefix, device_levels[level]) == 0) continue;
        if (level == 2) {
            scan_services(device, found, clock);
        } else {
            walk(device.next_child("deviceList", nullptr), level + 1, found, clock);
        }
    }
}

}  // namespace

// Null when the child is missing. The text belongs to the tree, so the caller must keep the root
// alive while using it.
const char* child_text(const XmlNode& node, const char* name) {
    XmlNode child = node.next_child(name, nullptr);
    return child.is_empty() ? nullptr : child.text(0);
}

bool description_base_url(const XmlNode& root, const std::string& describe_url, std::string& base_url) {
    const char* url_base = child_text(root, "URLBase");
    if (url_base != nullptr) {
        base_url = url_base;
        return true;
    }
    const std::size_t slash = describe_url.size() > 7 ? describe_url.find('/', 7) : std::string::npos;
    if (slash == std::string::npos) return false;
    base_url = describe_url.substr(0, slash);
    return true;
}

void make_absolute_url(std::string& url, const std::string& base) {
    if (url.find("http://") == std::string::npos && url.find("HTTP://") == std::string::npos) url = base + url;
}

std::optional<WanService> find_wan_service(const std::string& description, const std::string& describe_url) {
    XmlNode root = XmlNode::parse_string(description.c_str());
    if (root.is_empty()) return std::nullopt;
    WanService service;
    if (!description_base_url(root, describe_url, service.base_url)) return std::nullopt;
    ExchangeScope scope;
    WalkClock clock(scope);
    Found found;
    walk(root, 0, found, clock);
    // A walk cut short may have noted PPP before reaching an IP service, so its partial result is
    // dropped.
    if (clock.expired()) return std::nullopt;
    const char* type = found.ip_type ? found.ip_type : found.ppp_type;
    const char* control = found.ip_type ? found.ip_control : found.ppp_control;
    if (type == nullptr) return std::nullopt;
    // Copied while `root` still holds the tree.
    service.service_type = type;
    service.control_url = control;
    // typed_version accepted a single closing digit, so the last character is the version: ":2"
    // gives 2.
    service.version = type[std::strlen(type) - 1] - '0';
    make_absolute_url(service.control_url, service.base_url);
    service.device = url_host_address(describe_url).value_or(0);
    return service;
}

}  // namespace upnp
