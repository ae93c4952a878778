// IPv4 addresses as numbers in host order (the first dotted number in the most significant
// byte): dotted text both ways, the blocks an address falls in, and PCP's IPv6 form of one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// 127.0.0.1.
constexpr std::uint32_t loopback_address = 0x7F000001;

// Strict dotted-quad text: exactly four decimal numbers 0-255 joined by dots, and nothing
// before, between or after them: no sign, no blank, no other base, no fewer parts ("127.1"),
// no bare number, and no leading zero ("010" is refused: inet_addr reads it as octal 8, so it
// has no one meaning). These are exactly the texts format_ipv4 writes. A caller that takes more
// (zero padding, blanks around a scanned reply) says so on top of this.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// "a.b.c.d", most significant byte first, without zero padding.
std::string format_ipv4(std::uint32_t address);

// The block an address falls in; the first that matches, in this order.
enum class Ipv4Class {
    unspecified,     // 0.0.0.0 itself
    private_use,     // 10/8, 172.16/12, 192.168/16
    shared,          // 100.64/10, the carrier-grade NAT range between a provider and its customers
    loopback,        // 127/8
    link_local,      // 169.254/16
    reserved,        // the rest of 0/8, 192.0.0/24, the documentation blocks 192.0.2/24,
                     // 198.51.100/24 and 203.0.113/24, benchmarking 198.18/15, multicast 224/4,
                     // and 240/4 up to the broadcast address
    public_address,  // everything else: reachable from the internet
};
Ipv4Class classify_ipv4(std::uint32_t address);

// ::ffff:a.b.c.d, the IPv4-mapped IPv6 form in which PCP carries IPv4 addresses (16 bytes,
// network order).
constexpr std::size_t ipv6_bytes = 16;
std::array<std::uint8_t, ipv6_bytes> ipv4_mapped_ipv6(std::uint32_t address);
// The IPv4 address of 16 bytes in that form; nullopt for any other IPv6 address.
std::optional<std::uint32_t> ipv4_from_mapped_ipv6(const std::uint8_t* bytes);

}  // namespace net
