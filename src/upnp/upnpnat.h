// UPNPNAT: the client for the home router's UPnP Internet gateway device. It finds the
// gateway by SSDP, walks its device description down to the WAN connection service, and
// sends the SOAP requests that add and delete port mappings. Exported from the plug-in
// with all its members, so the layout and the member names are fixed.
#pragma once

#include <string>

#include "net/socket_layer.h"
#include "upnp/url_split.h"

#ifdef _WIN32
#define UPNPNAT_EXPORT __declspec(dllexport)
#else
#define UPNPNAT_EXPORT
#endif

namespace upnp {
class UpnpnatAccess;
class UpnpnatInspector;
}

class UPNPNAT_EXPORT UPNPNAT {
public:
    UPNPNAT();
    UPNPNAT(const UPNPNAT& other);
    UPNPNAT& operator=(const UPNPNAT& other);
    UPNPNAT(UPNPNAT&& other) noexcept;
    UPNPNAT& operator=(UPNPNAT&& other) noexcept;
    ~UPNPNAT();

    // Stores the attempt count (TCP connection attempts and SSDP receive attempts) and the
    // reserved value, and starts Winsock. Must be called first.
    bool init(int attempts, int reserved_value);
    // Searches the LAN for a gateway with a WAN IP or PPP connection service.
    bool discovery();
    bool add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                          unsigned short internal_port, const char* protocol, unsigned int lease_duration);
    bool del_port_mapping(unsigned short external_port, const char* protocol);
    const char* get_last_error();

private:
    friend class upnp::UpnpnatAccess;     // what production code reads (upnpnat_access.h)
    friend class upnp::UpnpnatInspector;  // the tests' access to the private steps

    bool tcp_connect(const char* address, unsigned short port);
    bool get_description();
    bool parser_description();

    net::SocketHandle udp_socket;
    net::SocketHandle tcp_socket;
    int status;
    int attempts;
    int reserved_value;
    std::string service_type;
    std::string describe_url;
    std::string control_url;
    std::string base_URL;
    std::string spare_url;
    std::string description_text;
    std::string last_error;
    std::string spare_text;
};
