// The gateway's WAN connection service, found in its device description for IGD version 1 and
// version 2 alike, and the pieces of the description walk that UPNPNAT shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "xml/xml_node.h"

namespace upnp {

struct WanService {
    std::string service_type;  // e.g. urn:schemas-upnp-org:service:WANIPConnection:2
    std::string control_url;   // absolute
    std::string base_url;
    int version = 0;           // the service type's version: 1 or 2
    // The device that described the service (the description URL's dotted-quad host, first
    // number most significant); requests go there whatever host control_url names. 0: unknown.
    std::uint32_t device = 0;
};

// Walks `description` (the router's whole HTTP answer, headers and all, or only its body)
// fetched from `describe_url`: InternetGatewayDevice:1|2 -> WANDevice:1|2 ->
// WANConnectionDevice:1|2 -> WANIPConnection:1|2 or WANPPPConnection:1|2. Every matching
// device is searched; a WANIPConnection anywhere is preferred to a WANPPPConnection, and the
// first in document order wins among equals. A service without a control URL is not usable.
// Each list is walked once, front to back, and the walk gives up (nullopt) at the deadline of
// the thread's current attempt.
std::optional<WanService> find_wan_service(const std::string& description, const std::string& describe_url);

// ---- shared with UPNPNAT's own walk ----

// First text run of the first child named `name`, or null when either is missing.
const char* child_text(const XmlNode& node, const char* name);
// The base of relative URLs: the root's URLBase text unchanged, or the description URL up to
// the first "/" after "http://". False (and `base_url` untouched) when neither exists.
bool description_base_url(const XmlNode& root, const std::string& describe_url, std::string& base_url);
// A URL without an absolute http location is relative to the base: plain concatenation.
void make_absolute_url(std::string& url, const std::string& base);

}  // namespace upnp
