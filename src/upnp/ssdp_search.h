// The SSDP search for a gateway, as the game sends it: the mixed-case search target it has always
// sent, and the same search in the standard's lower case, which routers that match the target
// byte for byte (miniupnpd, inside many home routers) answer instead.
#pragma once

namespace upnp {

constexpr char ssdp_search[] =
    "M-SEARCH * HTTP/1.1\r\nST:UPnP:rootdevice\r\nMX: 3\r\nMan:\"ssdp:discover\"\r\nHOST: 239.255.255.250:1900\r\n\r\n";
constexpr char ssdp_search_lower_case[] =
    "M-SEARCH * HTTP/1.1\r\nST:upnp:rootdevice\r\nMX: 3\r\nMan:\"ssdp:discover\"\r\nHOST: 239.255.255.250:1900\r\n\r\n";
constexpr char ssdp_group[] = "239.255.255.250";
constexpr unsigned short ssdp_port = 1900;

}  // namespace upnp
