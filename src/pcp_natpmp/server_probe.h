// Asks the default gateway's port-mapping server what it speaks (one PCP ANNOUNCE, which maps
// nothing) on a thread of its own, from the start of a mapping attempt. By the time the
// attempt turns to PCP and NAT-PMP, the answer says which of them gets the time that is left:
// a slow PCP server is then not cut off halfway to leave NAT-PMP a turn it does not need.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "pcp_natpmp/port_map.h"

namespace pcp_natpmp {

class PortMapServerProbe {
public:
    // `gateway_lookup` names the gateway (the routing table's default gateway when empty); it is
    // called on the probe's thread. The probe ends with the deadline of the attempt current on
    // the constructing thread (or the full attempt budget), and at the latest when destroyed.
    explicit PortMapServerProbe(std::function<std::uint32_t()> gateway_lookup = {});
    ~PortMapServerProbe();
    PortMapServerProbe(const PortMapServerProbe&) = delete;
    PortMapServerProbe& operator=(const PortMapServerProbe&) = delete;

    // What is known now, without waiting.
    PortMapServer server() const { return server_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<PortMapServer> server_{PortMapServer::unknown};
    std::thread thread_;
};

}  // namespace pcp_natpmp
