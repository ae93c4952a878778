// How long the game's calling thread stands still while its UPnP mapping attempt meets each
// fake router: the local-address trigger exactly as the plug-in runs it (the real UPNPNAT,
// 5 attempts, UDP 3658), timed around the call. Runs inside the namespace of netns_run.sh.
//   upnp_hostile_bench [NAME...]     every behaviour when no name is given
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/plugin_state.h"
#include "hostile_routers.h"
#include "online/local_address_trigger.h"
#include "port_mapping/upnpnat_gateway_client.h"

int main(int argc, char** argv) {
    std::vector<const test_peers::HostileBehaviour*> chosen;
    for (int i = 1; i < argc; ++i) {
        const test_peers::HostileBehaviour* behaviour = test_peers::find_router_behaviour(argv[i]);
        if (behaviour == nullptr) {
            std::fprintf(stderr, "unknown behaviour: %s\n", argv[i]);
            return 2;
        }
        chosen.push_back(behaviour);
    }
    if (chosen.empty()) {
        for (const test_peers::HostileBehaviour& behaviour : test_peers::router_behaviours())
            chosen.push_back(&behaviour);
    }

    const std::uint32_t local_ip = 0xC0A80114;  // 192.168.1.20: only named in the request, never reached
    int status = 0;
    for (const test_peers::HostileBehaviour* behaviour : chosen) {
        auto router = behaviour->start();
        if (!router->ready()) {
            std::printf("%-14s could not start its peers\n", behaviour->name);
            status = 1;
            continue;
        }
        PluginState state;
        state.use_upnp = true;
        const auto start = std::chrono::steady_clock::now();
        online::on_local_address(state, local_ip, port_mapping::make_upnpnat_gateway_client);
        const double blocked_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-14s %8.0f ms  %-10s  %s\n", behaviour->name, blocked_ms,
                    state.mapped_local_ip == local_ip ? "mapped" : "not mapped", behaviour->what);
        std::fflush(stdout);
    }
    return status;
}
