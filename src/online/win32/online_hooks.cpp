// The online hooks as the host calls them, and the thread entry points, on the global state.
// Everything with logic in it lives in the portable files next door.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/hooks.h"
#include "core/host_interface.h"
#include "core/plugin_state.h"
#include "online/address_query.h"
#include "online/hook_entry_points.h"
#include "online/local_address_trigger.h"
#include "online/online_constants.h"
#include "online/responder.h"
#include "online/sku_text.h"
#include "online/win32/wininet_fetcher.h"
#include "online/worker_threads.h"
#include "port_mapping/keeper.h"
#include "port_mapping/upnpnat_gateway_client.h"

namespace {

constexpr const char* mapping_log_variable = "MANUAL_IP_MAPPING_LOG";

// With MANUAL_IP_MAPPING_LOG naming a file, each mapping attempt's report is appended to it: what
// the router answered and when, for a player or modder asking why hosting is not reachable.
void log_mapping_attempt(const port_mapping::MappingReport& report) {
    const char* path = std::getenv(mapping_log_variable);
    if (path == nullptr || *path == '\0') return;
    if (FILE* log = std::fopen(path, "a")) {
        const std::string lines = port_mapping::report_lines(report);
        std::fwrite(lines.data(), 1, lines.size(), log);
        std::fclose(log);
    }
}

}  // namespace

bool query_external_address() {
    online::WininetFetcher fetcher;
    return online::run_address_query(plugin_state, fetcher, online::ip_service_url);
}

bool start_external_address_query() {
    return online::start_address_query(plugin_state, online::launch_detached_thread,
                                       [] { query_external_address(); });
}

void run_responder() { online::run_responder_once(plugin_state, online::responder_port, online::responder_timeout_ms); }

std::uint32_t HOST_CDECL hook_ip_text_address() {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(host_interface().ip_text));
}

const char* HOST_CDECL hook_sku_text() { return online::sku_text(plugin_state); }

std::uint32_t HOST_THISCALL hook_start_responder(void* object, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    online::start_responder(plugin_state, online::launch_detached_thread, [] { run_responder(); });
    return host_lobby_routine(object, a, b, c);
}

std::uint32_t HOST_CDECL hook_local_address(std::uint32_t x, std::uint32_t y) {
    using LocalAddressRoutine = std::uint32_t(HOST_CDECL*)(std::uint32_t, std::uint32_t);
    auto original = reinterpret_cast<LocalAddressRoutine>(static_cast<std::uintptr_t>(plugin_state.orig_local_address));
    const online::LocalAddressOutcome outcome =
        online::on_local_address(plugin_state, original(x, y), port_mapping::make_upnpnat_gateway_client);
    if (outcome.attempt) {
        log_mapping_attempt(*outcome.attempt);
        // An attempt that mapped replaces what the keeper keeps; one that did not leaves it.
        if (outcome.attempt->game_port_mapped())
            port_mapping::process_keeper().keep(port_mapping::kept_mappings(*outcome.attempt));
    }
    return outcome.ip;
}

// The host routine behind the two sites must see its own return address and first two
// arguments, so the hook cannot be an ordinary call: it rewrites the third argument where it
// lies ([esp] return address, [esp+4] first, [esp+8] second, [esp+12] third) and jumps on
// through `orig_forward_17` (or, from the second site, `orig_forward_17_2`), touching no register.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(PluginState, orig_forward_17) == 28, "hook_forward_17 jumps through _plugin_state+28");
static_assert(offsetof(PluginState, orig_forward_17_2) == 48, "hook_forward_17_2 jumps through _plugin_state+48");
#pragma GCC diagnostic pop

extern "C" __attribute__((naked)) void hook_forward_17() {
    __asm__ volatile(
        "movl $17, 12(%esp)\n\t"
        "jmp *_plugin_state+28\n\t");
}

extern "C" __attribute__((naked)) void hook_forward_17_2() {
    __asm__ volatile(
        "movl $17, 12(%esp)\n\t"
        "jmp *_plugin_state+48\n\t");
}
