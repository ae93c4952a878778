// Feeds arbitrary search answers to the client's reading of them: the first four bytes are the
// sender's address, the rest is the datagram. Whatever the answer, a description URL is taken
// only when it names the sender as a strict dotted quad on the LAN, with safe bytes and a port.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/ipv4.h"
#include "upnp/device_origin.h"
#include "upnp/upnpnat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t sender = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                 (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    // The game reads the datagram up to its first zero byte.
    std::string answer(reinterpret_cast<const char*>(data + 4), size - 4);
    answer.resize(std::strlen(answer.c_str()));

    const auto location = upnp::ssdp_location(answer);
    if (!location) return 0;
    if (location->compare(0, 7, "http://") != 0 || location->find('\r') != std::string::npos) __builtin_trap();
    if (!upnp::location_names_sender(*location, sender)) return 0;

    std::string host, path;
    unsigned short port = 0;
    if (!split_url(location->c_str(), host, port, path)) __builtin_trap();
    const auto address = net::parse_ipv4(host);
    // Strict: the host is exactly the sender's dotted form, nothing inet_addr alone would read.
    if (!address || *address != sender || net::format_ipv4(*address) != host) __builtin_trap();
    if (port == 0 || !upnp::is_lan_address(sender) || !upnp::url_bytes_safe(*location)) __builtin_trap();
    return 0;
}
