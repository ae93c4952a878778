/*
 * Gives each way its fixed report text, with the lease-0 flag changing only the UPnP ones, and
 * tells the UPnP ways from the rest.
 */
#include "port_mapping/way.h"

namespace port_mapping {

const char* way_text(Way way, bool lease_zero) {
    switch (way) {
    case Way::upnp_v1: return lease_zero ? "UPnP v1 lease 0" : "UPnP v1";
    case Way::upnp_v2: return lease_zero ? "UPnP v2 lease 0" : "UPnP v2";
    case Way::pcp: return "PCP";
    case Way::natpmp: return "NAT-PMP";
    case Way::client_fallback: return "fallback";
    }
    return "";
}

bool is_upnp_way(Way way) { return way == Way::upnp_v1 || way == Way::upnp_v2; }

}  // namespace port_mapping
