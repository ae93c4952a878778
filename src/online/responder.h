// The reachability responder: waits for one datagram on the responder port and answers the
// lobby server's probe. Socket failures are std::system_error carrying the socket error code;
// they end the run quietly.
#pragma once

#include <cstdint>
#include <string>

#include "net/socket_layer.h"

struct PluginState;

namespace online {

// Owns one UDP socket and closes it when it goes.
class UdpSocket {
public:
    explicit UdpSocket(net::SocketHandle handle) : socket_(handle) {}
    net::SocketHandle get() const { return socket_.get(); }
    // Binds to 0.0.0.0:port; returns bind's result (negative on failure).
    int bind_any(std::uint16_t port);

private:
    net::Socket socket_;
};

enum class ResponderOutcome { answered, ignored, failed };

struct ResponderResult {
    ResponderOutcome outcome = ResponderOutcome::failed;
    std::string error;  // the step that failed ("Bind failed", ...), empty otherwise
    int error_code = 0;  // the socket error code of that failure
};

// One run: sets `responder_running`, handles at most one datagram, clears the flag. Never throws.
ResponderResult run_responder_once(PluginState& state, std::uint16_t port, std::uint32_t timeout_ms);

}  // namespace online
