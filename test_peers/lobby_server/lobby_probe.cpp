/*
 * Builds small UDP datagrams by name, one valid probe and several malformed variants, and sends
 * one to a server to see whether and how it answers. A caller looks up the bytes with
 * find_probe_datagram and passes them to send_probe, which waits for a single reply. Setup and
 * send failures come back as error text, while silence simply leaves answered unset.
 */
#include "lobby_server/lobby_probe.h"

#include "online/lobby_protocol.h"
#include "net/socket_layer.h"

namespace peers {

namespace {

std::string little_endian(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

}  // namespace

// The variants differ from the probe in one way each; "other" flips one bit of the last byte sent.
// An unknown name leaves datagram untouched.
bool find_probe_datagram(const std::string& name, std::string& datagram) {
    std::string probe = little_endian(lobby::probe_value);
    if (name == "probe") datagram = probe;
    else if (name == "other") datagram = little_endian(lobby::probe_value ^ 0x01000000u);
    else if (name == "short") datagram = probe.substr(0, 2);
    else if (name == "empty") datagram.clear();
    else if (name == "long") datagram = probe + '\x01';
    else return false;
    return true;
}

ProbeResult send_probe(const char* address, std::uint16_t port, const std::string& datagram, int timeout_ms) {
    ProbeResult result;
    net::Socket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket.valid()) {
        result.error = "socket failed";
        return result;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &destination.sin_addr) != 1) {
        result.error = "bad address";
        return result;
    }
    if (::sendto(socket.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                 sizeof destination) < 0) {
        result.error = "sendto failed";
        return result;
    }
    if (net::wait_readable(socket.get(), timeout_ms) != 1) return result;
    // Zeroed so that a reply under four bytes reads as zeros where bytes are missing;
    // answer_length tells the difference.
    unsigned char reply[64] = {};
    sockaddr_in from{};
    int length = net::receive_datagram(socket.get(), reply, sizeof reply, &from);
    if (length < 0) return result;  // e.g. ICMP port unreachable: nobody listens
    result.answered = true;
    result.answer_length = static_cast<std::size_t>(length);
    for (int i = 3; i >= 0; --i) result.answer = (result.answer << 8) | reply[i];
    result.source_port = ntohs(from.sin_port);
    return result;
}

}  // namespace peers
