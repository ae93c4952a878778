// Runs one piece of the online assistance on its real constants, for the namespace tests:
//   online_probes query                 the address query on the real service URL
//   online_probes respond               one responder run on UDP 9901 (10 s wait)
//   online_probes map                   the local-address trigger with UPNPNAT, UPnP ticked,
//                                       for each address read from standard input
//   online_probes attempt IP [upnp-only]  the trigger once with "Online" and UPnP ticked (only
//                                       UPnP with upnp-only): which way mapped which port
// Results go to standard output, one line each, and the exit code (respond: 0 answered,
// 1 ignored, 2 failed).
#include <cstdio>
#include <cstring>
#include <string>
#include <string>

#include <arpa/inet.h>

#include "core/plugin_state.h"
#include "net/ipv4.h"
#include "online/address_query.h"
#include "online/local_address_trigger.h"
#include "online/sku_text.h"
#include "online/online_constants.h"
#include "online/plain_http_fetcher.h"
#include "online/responder.h"
#include "port_mapping/upnpnat_gateway_client.h"

namespace {

std::string escaped(const char* text) {
    std::string result;
    for (; *text; ++text) {
        if (*text == '\n') result += "\\n";
        else result += *text;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    PluginState state;
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "query") {
        state.wan_ip_text.publish(initial_wan_ip_text);
        online::PlainHttpFetcher fetcher;
        bool found = online::run_address_query(state, fetcher, online::ip_service_url);
        std::printf("text=%s\nwan_ip=0x%08x\nsku=%s\nfound=%d\n", escaped(state.wan_ip_text.read()).c_str(),
                    static_cast<unsigned>(state.wan_ip.load()), online::sku_text(state), found ? 1 : 0);
        return 0;
    }
    if (command == "respond") {
        online::ResponderResult result =
            online::run_responder_once(state, online::responder_port, online::responder_timeout_ms);
        std::printf("outcome=%d error=%s\n", static_cast<int>(result.outcome), result.error.c_str());
        return result.outcome == online::ResponderOutcome::answered ? 0
               : result.outcome == online::ResponderOutcome::ignored ? 1
                                                                     : 2;
    }
    if (command == "map") {
        // Addresses one per line on standard input, so a test can change the network between them.
        state.use_upnp = true;
        char line[64];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
            line[std::strcspn(line, "\r\n")] = '\0';
            in_addr parsed{};
            if (inet_pton(AF_INET, line, &parsed) != 1) return 2;
            std::uint32_t ip = ntohl(parsed.s_addr);
            std::uint32_t passed = online::on_local_address(state, ip, port_mapping::make_upnpnat_gateway_client).ip;
            std::printf("reported=%s passed=%s mapped=%s\n", line, passed == ip ? "same" : "changed",
                        state.mapped_local_ip ? net::format_ipv4(state.mapped_local_ip).c_str() : "none");
            std::fflush(stdout);
        }
        return 0;
    }
    if (command == "attempt" && (argc == 3 || (argc == 4 && std::strcmp(argv[3], "upnp-only") == 0))) {
        in_addr parsed{};
        if (inet_pton(AF_INET, argv[2], &parsed) != 1) return 2;
        state.use_upnp = true;
        state.online = argc == 3;
        std::string mapped = "UDP 3658 not mapped";
        const online::LocalAddressOutcome outcome =
            online::on_local_address(state, ntohl(parsed.s_addr), port_mapping::make_upnpnat_gateway_client);
        if (outcome.attempt && outcome.attempt->game_port_mapped()) mapped = port_mapping::mapped_summary(*outcome.attempt);
        std::printf("game's attempt: %s\n", mapped.c_str());
        return state.mapped_local_ip != 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s query | respond | map IP... | attempt IP\n", argv[0]);
    return 2;
}
