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

}  // namespace test_peers
