#include "online/worker_threads.h"

#include <system_error>
#include <thread>

#include "core/plugin_state.h"

namespace online {

namespace {

bool claim_and_launch(std::atomic<bool>& running, const ThreadLauncher& launch, std::function<void()> body,
                      const std::function<bool()>& still_wanted = [] { return true; }) {
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    if (!still_wanted()) {
        running.store(false, std::memory_order_release);
        return false;
    }
    bool started = false;
    try {
        started = launch(std::move(body));
    } catch (...) {
        started = false;
    }
    if (!started) running.store(false, std::memory_order_release);
    return started;
}

}  // namespace

bool launch_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool start_address_query(PluginState& state, const ThreadLauncher& launch, std::function<void()> query) {
    if (state.wan_ip.load(std::memory_order_acquire) != 0) return false;
    // A query that ends between the look above and the claim may have found the address: look
    // again once the flag is ours, so the final text is never written twice.
    return claim_and_launch(state.ip_query_running, launch, std::move(query),
                            [&state] { return state.wan_ip.load(std::memory_order_acquire) == 0; });
}

bool start_responder(PluginState& state, const ThreadLauncher& launch, std::function<void()> responder) {
    if (!state.online.load(std::memory_order_acquire)) return false;
    return claim_and_launch(state.responder_running, launch, std::move(responder));
}

}  // namespace online
