#include "pcp_natpmp/server_probe.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/attempt_deadline.h"
#include "net/default_gateway.h"

namespace pcp_natpmp {

PortMapServerProbe::PortMapServerProbe(std::function<std::uint32_t()> gateway_lookup) {
    const net::Attempt* starter = net::Attempt::current();
    const int budget_ms = net::exchange_limits().attempt_budget_ms;
    const int left_ms = starter ? starter->allowance_ms(budget_ms) : budget_ms;
    thread_ = std::thread([this, lookup = std::move(gateway_lookup), left_ms, budget_ms] {
        // The thread's own attempt ends with the starter's deadline (never after it).
        net::Attempt attempt{std::chrono::milliseconds(std::max(0, left_ms - 1))};
        PortMapGateway gateway;
        gateway.address = lookup ? lookup() : net::default_gateway();
        if (gateway.address == 0 || stop_.load()) return;
        gateway.budget_ms = attempt.allowance_ms(budget_ms);
        gateway.stop = &stop_;
        server_.store(announce(gateway, net::local_address_toward(gateway.address)));
    });
}

PortMapServerProbe::~PortMapServerProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace pcp_natpmp
