// The thin socket layer shared by the port-mapping clients and the reachability responder.
// Winsock on Windows, BSD sockets elsewhere; nothing outside this file and its .cpp needs
// an #ifdef for sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace net {

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle invalid_socket = INVALID_SOCKET;
#else
using SocketHandle = int;
constexpr SocketHandle invalid_socket = -1;
#endif

// Starts Winsock 2.2 (WSAStartup 0x0202); returns WSAStartup's result, 0 natively.
int start_up();
// The last socket error: WSAGetLastError() or errno.
int last_error();
// True when the last error means "would block / nothing waiting yet".
bool last_error_would_block();
// True when `error` (from last_error) says a bind found the address and port in use.
bool error_is_address_in_use(int error);
void close_socket(SocketHandle socket);
// Switches FIONBIO (ioctlsocket on Windows, fcntl natively). Returns true on success.
bool set_non_blocking(SocketHandle socket, bool non_blocking);
// Readiness waits: 1 ready, 0 timed out, -1 error.
int wait_readable(SocketHandle socket, int timeout_ms);
int wait_writable(SocketHandle socket, int timeout_ms);
// Sleep(ms) on Windows, nanosleep natively.
void sleep_ms(unsigned milliseconds);
// Blocking-style connect bounded by timeout_ms: non-blocking connect, wait, check SO_ERROR,
// then the socket is switched back to blocking. Returns true when connected.
bool connect_with_timeout(SocketHandle socket, const sockaddr_in& destination, int timeout_ms);
// Sets the receive time-out (SO_RCVTIMEO) in milliseconds; returns setsockopt's result.
int set_receive_timeout(SocketHandle socket, std::uint32_t milliseconds);
// Sets the send time-out (SO_SNDTIMEO) in milliseconds; returns setsockopt's result.
int set_send_timeout(SocketHandle socket, std::uint32_t milliseconds);
// One send call on a connected socket; a peer that has gone raises no signal. Returns the
// bytes sent or -1.
int send_bytes(SocketHandle socket, const void* data, std::size_t size);
// One receive call on a connected socket: bytes received, 0 when the peer closed, -1 on error.
int receive(SocketHandle socket, void* buffer, std::size_t size);
// One datagram into buffer. Returns its length, or -1 on error. A datagram longer than the
// buffer is an error on both platforms (Winsock reports WSAEMSGSIZE; natively it is detected
// with MSG_TRUNC), so callers see the same behaviour everywhere.
int receive_datagram(SocketHandle socket, void* buffer, std::size_t size, sockaddr_in* from);

// Owns one socket handle and closes it when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(SocketHandle handle) : handle_(handle) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Socket() { reset(); }

    SocketHandle get() const { return handle_; }
    bool valid() const { return handle_ != invalid_socket; }
    SocketHandle release() {
        SocketHandle handle = handle_;
        handle_ = invalid_socket;
        return handle;
    }
    void reset(SocketHandle handle = invalid_socket) {
        if (handle_ != invalid_socket) close_socket(handle_);
        handle_ = handle;
    }

private:
    SocketHandle handle_ = invalid_socket;
};

}  // namespace net
