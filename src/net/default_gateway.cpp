#include "net/default_gateway.h"

#include "net/socket_layer.h"

namespace net {

std::uint32_t local_address_toward(std::uint32_t destination) {
    if (destination == 0) return 0;
    net::start_up();
    net::Socket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket.valid()) return 0;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(destination);
    remote.sin_port = htons(9);  // connecting a datagram socket only picks the route
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohl(local.sin_addr.s_addr);
}

}  // namespace net
