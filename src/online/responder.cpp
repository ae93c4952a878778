/*
 * Waits on a UDP port for one four-byte probe, compares it with the expected value and sends a
 * four-byte answer back to whoever sent it. The socket work throws on failure, and the run around
 * it turns every exception into a result. The running flag in the shared plugin state stays set
 * for the whole run.
 */
#include "online/responder.h"

#include <cstring>
#include <system_error>

#include "core/plugin_state.h"
#include "online/lobby_protocol.h"

namespace online {

namespace {

// Reads the last socket error itself, so call it straight after the failing call, before another
// one can replace the code.
[[noreturn]] void raise_socket_error(const char* what) {
    throw std::system_error(net::last_error(), std::system_category(), what);
}

// Lowest byte first, whatever the machine's own order: 01 02 00 00 gives 0x0201, which is 513.
std::uint32_t read_little_endian(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void write_little_endian(std::uint32_t value, unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

ResponderOutcome answer_one_probe(std::uint16_t port, std::uint32_t timeout_ms) {
    net::SocketHandle handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == net::invalid_socket) raise_socket_error("Error opening socket");
    // Owned from here on, so each throw or return below closes the socket.
    UdpSocket socket(handle);
    unsigned char received[4] = {};
    unsigned char answer[4] = {};
    if (socket.bind_any(port) < 0) raise_socket_error("Bind failed");
    // Must come before the receive, whose wait it bounds.
    if (net::set_receive_timeout(socket.get(), timeout_ms) < 0) raise_socket_error("Timeout set failed");
    sockaddr_in sender{};
    // Missing bytes of a short datagram stay zero; a longer one is an error, as on Winsock.
    if (net::receive_datagram(socket.get(), received, sizeof received, &sender) < 0) raise_socket_error("recvfrom failed");
    // Any other value gets no reply at all, and the run still ends without an error.
    if (read_little_endian(received) != lobby::probe_value) return ResponderOutcome::ignored;
    write_little_endian(lobby::answer_value, answer);
    int sent = ::sendto(socket.get(), reinterpret_cast<const char*>(answer), sizeof answer, 0,
                        reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
    if (sent < 0) raise_socket_error("sendto failed");
    return ResponderOutcome::answered;
}

}  // namespace

int UdpSocket::bind_any(std::uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

ResponderResult run_responder_once(PluginState& state, std::uint16_t port, std::uint32_t timeout_ms) {
    state.responder_running.store(true, std::memory_order_release);
    ResponderResult result;
    try {
        result.outcome = answer_one_probe(port, timeout_ms);
    } catch (const std::system_error& error) {
        // Quietly: the lobby server simply sees no answer. The socket is already closed here.
        result.outcome = ResponderOutcome::failed;
        result.error = error.what();
        result.error_code = error.code().value();
    } catch (...) {
        // An exception of another type leaves the error text empty and the code 0.
        result.outcome = ResponderOutcome::failed;
    }
    // By now the socket is closed on every path, so a start that claims the flag next does not
    // find the port still held by this run.
    state.responder_running.store(false, std::memory_order_release);
    return result;
}

}  // namespace online
