// What a UPNPNAT found, for the code that carries on where UPNPNAT stops (the port-mapping
// owner, router_check): the service its discovery chose and the last description it fetched,
// read-only; and, for router_check, UPNPNAT's own description walk run on one URL or on saved
// bytes, exactly as discovery runs it. UPNPNAT's exported layout has no getters of its own, so
// this friend reads the members. The tests' upnpnat_inspector.h reaches everything else.
#pragma once

#include <optional>
#include <string>

#include "upnp/device_origin.h"
#include "upnp/upnpnat.h"
#include "upnp/wan_service.h"

namespace upnp {

class UpnpnatAccess {
public:
    static const std::string& service_type(const UPNPNAT& client) { return client.service_type; }
    static const std::string& control_url(const UPNPNAT& client) { return client.control_url; }
    static const std::string& base_url(const UPNPNAT& client) { return client.base_URL; }
    // The last description URL fetched, and what it answered (headers and all).
    static const std::string& describe_url(const UPNPNAT& client) { return client.describe_url; }
    static const std::string& description_text(const UPNPNAT& client) { return client.description_text; }

    // The version-1 service discovery chose, as a WanService; none before one was found.
    static std::optional<WanService> service(const UPNPNAT& client) {
        if (client.control_url.empty()) return std::nullopt;
        WanService found;
        found.service_type = client.service_type;
        found.control_url = client.control_url;
        found.base_url = client.base_URL;
        found.version = 1;
        // UPNPNAT sends its requests to the device that described the service.
        found.device = url_host_address(client.describe_url).value_or(0);
        return found;
    }

    // Walks `response` (the bytes a router sent, headers and all) as discovery would after
    // fetching it from `describe_url`.
    static bool walk_description(UPNPNAT& client, const std::string& describe_url, const std::string& response) {
        client.describe_url = describe_url;
        client.description_text = response;
        return client.parser_description();
    }
    // Fetches `describe_url` and walks it, as discovery does for one SSDP answer.
    static bool fetch_and_walk(UPNPNAT& client, const std::string& describe_url) {
        client.describe_url = describe_url;
        return client.get_description() && client.parser_description();
    }
};

}  // namespace upnp
