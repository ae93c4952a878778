// The online assistance's Windows pieces on their own, for the Wine tests: the WinINet query
// on the real service URL, the Winsock responder on UDP 9901, and the SKU hook.
//   online_wine_probe query     prints text=..., wan_ip=0x..., sku=...
//   online_wine_probe respond [WAIT_MS]
//                               one responder run (up to 10 s, or WAIT_MS where a test needs the
//                               port held longer); the lobby side judges it
//   online_wine_probe map IP... hook_local_address with UPnP ticked, the host reporting each IP
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks.h"
#include "core/plugin_state.h"
#include "online/online_constants.h"
#include "online/hook_entry_points.h"
#include "online/responder.h"
#include "net/socket_layer.h"

namespace {

std::uint32_t reported_address = 0;
std::uint32_t reported_x = 0, reported_y = 0;

// Stands in for the host routine behind the local-address site.
std::uint32_t HOST_CDECL host_local_address(std::uint32_t x, std::uint32_t y) {
    reported_x = x;
    reported_y = y;
    return reported_address;
}

std::string escaped(const char* text) {
    std::string result;
    for (; *text; ++text) result += *text == '\n' ? std::string("\\n") : std::string(1, *text);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "query") {
        plugin_state.wan_ip_text.publish("Querying IP...");
        std::printf("sku-before=%s\n", hook_sku_text());
        bool found = query_external_address();
        std::printf("text=%s\nwan_ip=0x%08x\nsku=%s\nfound=%d\nrunning=%d\n",
                    escaped(plugin_state.wan_ip_text.read()).c_str(), static_cast<unsigned>(plugin_state.wan_ip.load()),
                    hook_sku_text(), found ? 1 : 0, plugin_state.ip_query_running.load() ? 1 : 0);
        return 0;
    }
    if (command == "respond") {
        net::start_up();  // the host has Winsock running already; this program stands in for it
        if (argc > 2) {
            online::run_responder_once(plugin_state, online::responder_port,
                                       static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
        } else {
            run_responder();
        }
        std::printf("responder_running=%d\n", plugin_state.responder_running.load() ? 1 : 0);
        return 0;
    }
    if (command == "map") {
        plugin_state.orig_local_address =
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&host_local_address));
        plugin_state.use_upnp = true;
        for (int i = 2; i < argc; ++i) {
            unsigned a, b, c, d;
            if (std::sscanf(argv[i], "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 2;
            reported_address = a << 24 | b << 16 | c << 8 | d;
            std::uint32_t passed = hook_local_address(0x1111, 0x2222);
            std::printf("reported=%s passed=%s args=%s mapped=0x%08x\n", argv[i],
                        passed == reported_address ? "same" : "changed",
                        reported_x == 0x1111 && reported_y == 0x2222 ? "kept" : "changed",
                        static_cast<unsigned>(plugin_state.mapped_local_ip));
            std::fflush(stdout);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: online_wine_probe query|respond|map IP...\n");
    return 2;
}
