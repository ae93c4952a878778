#include "net/socket_layer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace net {

#ifdef _WIN32

int start_up() {
    WSADATA data;
    return WSAStartup(0x0202, &data);
}

int last_error() { return WSAGetLastError(); }

bool last_error_would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }

bool error_is_address_in_use(int error) { return error == WSAEADDRINUSE; }

void close_socket(SocketHandle socket) { closesocket(socket); }

bool set_non_blocking(SocketHandle socket, bool non_blocking) {
    u_long mode = non_blocking ? 1 : 0;
    return ioctlsocket(socket, FIONBIO, &mode) == 0;
}

static int wait_for(SocketHandle socket, int timeout_ms, bool for_write) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    fd_set error_set;
    FD_ZERO(&error_set);
    FD_SET(socket, &error_set);
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int ready = for_write ? select(0, nullptr, &set, &error_set, &timeout)
                          : select(0, &set, nullptr, nullptr, &timeout);
    if (ready == SOCKET_ERROR) return -1;
    return ready > 0 ? 1 : 0;
}

void sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

int set_receive_timeout(SocketHandle socket, std::uint32_t milliseconds) {
    DWORD value = milliseconds;
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

int set_send_timeout(SocketHandle socket, std::uint32_t milliseconds) {
    DWORD value = milliseconds;
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

int send_bytes(SocketHandle socket, const void* data, std::size_t size) {
    int sent = send(socket, static_cast<const char*>(data), static_cast<int>(size), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int receive(SocketHandle socket, void* buffer, std::size_t size) {
    int received = recv(socket, static_cast<char*>(buffer), static_cast<int>(size), 0);
    return received == SOCKET_ERROR ? -1 : received;
}

int receive_datagram(SocketHandle socket, void* buffer, std::size_t size, sockaddr_in* from) {
    int from_length = sizeof(sockaddr_in);
    return recvfrom(socket, static_cast<char*>(buffer), static_cast<int>(size), 0,
                    reinterpret_cast<sockaddr*>(from), from ? &from_length : nullptr);
}

#else

int start_up() { return 0; }

int last_error() { return errno; }

bool last_error_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS; }

bool error_is_address_in_use(int error) { return error == EADDRINUSE; }

void close_socket(SocketHandle socket) { ::close(socket); }

bool set_non_blocking(SocketHandle socket, bool non_blocking) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    flags = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == 0;
}

static int wait_for(SocketHandle socket, int timeout_ms, bool for_write) {
    pollfd entry{socket, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int ready;
    do {
        ready = poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    return ready > 0 ? 1 : 0;
}

void sleep_ms(unsigned milliseconds) {
    timespec delay{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

int set_receive_timeout(SocketHandle socket, std::uint32_t milliseconds) {
    timeval value{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

int set_send_timeout(SocketHandle socket, std::uint32_t milliseconds) {
    timeval value{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

int send_bytes(SocketHandle socket, const void* data, std::size_t size) {
    ssize_t sent;
    do {
        sent = ::send(socket, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int receive(SocketHandle socket, void* buffer, std::size_t size) {
    ssize_t received;
    do {
        received = ::recv(socket, buffer, size, 0);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? -1 : static_cast<int>(received);
}

int receive_datagram(SocketHandle socket, void* buffer, std::size_t size, sockaddr_in* from) {
    socklen_t from_length = sizeof(sockaddr_in);
    ssize_t received = recvfrom(socket, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(from),
                                from ? &from_length : nullptr);
    if (received < 0) return -1;
    if (static_cast<std::size_t>(received) > size) {
        errno = EMSGSIZE;
        return -1;
    }
    return static_cast<int>(received);
}

#endif

int wait_readable(SocketHandle socket, int timeout_ms) { return wait_for(socket, timeout_ms, false); }

int wait_writable(SocketHandle socket, int timeout_ms) { return wait_for(socket, timeout_ms, true); }

bool connect_with_timeout(SocketHandle socket, const sockaddr_in& destination, int timeout_ms) {
    if (!set_non_blocking(socket, true)) return false;
    int result = ::connect(socket, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    bool connected = result == 0;
    if (!connected && last_error_would_block()) {
        if (wait_writable(socket, timeout_ms) == 1) {
            int error = 0;
#ifdef _WIN32
            int length = sizeof error;
            getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
#else
            socklen_t length = sizeof error;
            getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
#endif
            connected = error == 0;
        }
    }
    set_non_blocking(socket, false);
    return connected;
}

}  // namespace net
