// Starting the two worker threads: one at a time each, and a start that cannot create its
// thread leaves the state as if it had never been tried.
#pragma once

#include <functional>

struct PluginState;

namespace online {

// Runs body on a new detached thread; false when no thread could be created.
using ThreadLauncher = std::function<bool(std::function<void()> body)>;

// std::thread, detached at once; a failure to create it is caught and reported as false.
bool launch_detached_thread(std::function<void()> body);

// Starts query when no address is known and no query runs. `ip_query_running` is claimed
// before the thread exists, so two starts cannot run two writers of `wan_ip_text`.
// Returns true when a thread was started.
bool start_address_query(PluginState& state, const ThreadLauncher& launch, std::function<void()> query);

// Starts responder when `online` is set and no responder runs; `responder_running` is claimed
// before the thread exists. Returns true when a thread was started.
bool start_responder(PluginState& state, const ThreadLauncher& launch, std::function<void()> responder);

}  // namespace online
