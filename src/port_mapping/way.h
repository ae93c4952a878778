// Which way a port was asked for, or mapped: the one list every part of the mapping uses (the
// report, the fallback, the keeper, router_check's doctor).
#pragma once

namespace port_mapping {

enum class Way {
    upnp_v1,          // a version-1 WAN connection service (UPNPNAT's own, or the gateway search's)
    upnp_v2,          // a version-2 one
    pcp,
    natpmp,
    client_fallback,  // a client's own fallback that says only whether it mapped
};

bool is_upnp_way(Way way);

// As the report and the mapping log write it: "UPnP v1", "UPnP v2 lease 0" (a UPnP request with
// lease 0, `lease_zero`), "PCP", "NAT-PMP", "fallback".
const char* way_text(Way way, bool lease_zero);

}  // namespace port_mapping
