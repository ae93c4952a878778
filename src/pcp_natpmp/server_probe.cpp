/*
 * Runs one ANNOUNCE exchange on a thread that the constructor starts and the destructor joins,
 * with stop_ carrying the order to end in and server_ the answer out.
 */
#include "pcp_natpmp/server_probe.h"

#include <chrono>
#include <utility>

#include "net/attempt_deadline.h"
#include "net/default_gateway.h"

namespace pcp_natpmp {

PortMapServerProbe::PortMapServerProbe(std::function<std::uint32_t()> gateway_lookup) {
    // left is read on the constructing thread, whose attempt the new thread could not see as its
    // own.
    thread_ = std::thread([this, lookup = std::move(gateway_lookup), left = net::left_of_current_attempt()] {
        // The thread's own attempt ends with the starter's deadline.
        net::Attempt attempt{left};
        PortMapGateway gateway;
        gateway.address = lookup ? lookup() : net::default_gateway();
        if (gateway.address == 0 || stop_.load()) return;
        gateway.budget_ms = attempt.allowance_ms(static_cast<int>(left.count()));
        gateway.stop = &stop_;
        server_.store(announce(gateway, net::local_address_toward(gateway.address)));
    });
}

PortMapServerProbe::~PortMapServerProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace pcp_natpmp
