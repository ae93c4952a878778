// Access to UPNPNAT's private steps and members for the tests: walking a saved
// description offline, fetching one description URL, and reading the members. The exported
// class keeps exactly its own members; this friend adds none.
#pragma once

#include <string>

#include "upnp/upnpnat.h"
#include "upnp/upnpnat_access.h"

namespace upnp {

class UpnpnatInspector {
public:
    // The description walks are the production code's own (upnpnat_access.h).
    static bool walk_description(UPNPNAT& client, const std::string& describe_url, const std::string& response) {
        return UpnpnatAccess::walk_description(client, describe_url, response);
    }
    static bool fetch_and_walk(UPNPNAT& client, const std::string& describe_url) {
        return UpnpnatAccess::fetch_and_walk(client, describe_url);
    }
    static bool fetch(UPNPNAT& client, const std::string& describe_url) {
        client.describe_url = describe_url;
        return client.get_description();
    }
    static bool connect(UPNPNAT& client, const char* address, unsigned short port) {
        return client.tcp_connect(address, port);
    }
    // Points the client at a control service without a discovery.
    static void set_service(UPNPNAT& client, const std::string& service_type, const std::string& control_url) {
        client.service_type = service_type;
        client.control_url = control_url;
    }
    static void set_spare_url(UPNPNAT& client, const std::string& url) { client.spare_url = url; }

    static int status(const UPNPNAT& client) { return client.status; }
    static int attempts(const UPNPNAT& client) { return client.attempts; }
    static int reserved_value(const UPNPNAT& client) { return client.reserved_value; }
    static net::SocketHandle tcp_socket(const UPNPNAT& client) { return client.tcp_socket; }
    static net::SocketHandle udp_socket(const UPNPNAT& client) { return client.udp_socket; }
    static const std::string& service_type(const UPNPNAT& client) { return client.service_type; }
    static const std::string& describe_url(const UPNPNAT& client) { return client.describe_url; }
    static const std::string& control_url(const UPNPNAT& client) { return client.control_url; }
    static const std::string& base_url(const UPNPNAT& client) { return client.base_URL; }
    static const std::string& spare_url(const UPNPNAT& client) { return client.spare_url; }
    static const std::string& description_text(const UPNPNAT& client) { return client.description_text; }
};

}  // namespace upnp
