// Misbehaving routers, one per way a home router can hold up the UPnP client: each answers the
// SSDP search and then misbehaves at the description or the control request (or answers
// nothing at all). Shared by the whole-attempt tests, the blocked-time benchmark and the peer
// program that router_check is tried against. SSDP needs the namespace of netns_run.sh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_router.h"

namespace test_peers {

// The text of the first <name>...</name> in a SOAP request `text`, or "".
std::string request_element(const std::string& text, const std::string& name);

// The peers of one behaviour; they serve until this is destroyed.
struct HostileRouter {
    std::vector<std::unique_ptr<FakeHttpServer>> servers;
    std::vector<std::unique_ptr<BlackHole>> black_holes;
    std::unique_ptr<FakeSsdpResponder> ssdp;

    // Every peer could bind its socket.
    bool ready() const;
};

struct HostileBehaviour {
    const char* name;
    const char* what;  // one line for reports
    std::unique_ptr<HostileRouter> (*start)();
};

// "healthy" first (the reference), then every hostile behaviour.
const std::vector<HostileBehaviour>& router_behaviours();
// Null when no behaviour has that name.
const HostileBehaviour* find_router_behaviour(const std::string& name);

// A version-1 gateway description whose connection service answers at `control_url`
// (relative to the description's location, or absolute).
std::string gateway_description(const std::string& control_url);

// A version-1 gateway (description on GET, control at /ctl/IPConn) that keeps the mappings it
// accepts: AddPortMapping is refused with UPnP `fault` for every lease but 0, and for lease 0
// too when `refuses_permanent`; GetSpecificPortMappingEntry reads accepted ones back,
// GetExternalIPAddress names `external_address`. Fault 0 accepts every lease; 725 with
// permanent leases accepted is the common router that takes only leases of 0.
HttpReply lease_refusing_gateway(int fault, bool refuses_permanent = false,
                                 const std::string& external_address = "11.22.33.2");

// Where a description hides its gateway behind a flood of empty siblings.
enum class FloodPlace { level1, level2, level3, services };
const char* flood_place_name(FloodPlace place);
// A valid gateway description (body only) whose list at `place` holds `siblings`
// empty elements (<device/> or <service/>) before the wanted entry; its control URL is
// `control_url`.
// The most siblings at `place` whose whole HTTP answer stays under the client's 1 MiB read cap:
// 110,000 empty devices, 100,000 empty services.
int flood_siblings_under_cap(FloodPlace place);
// `version` 2 gives every device and service type as IGD version 2, which only the fallback's
// walk takes.
std::string flood_description(FloodPlace place, int siblings, const std::string& control_url, int version = 1);

}  // namespace test_peers
