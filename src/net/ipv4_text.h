// IPv4 addresses as dotted text and as numbers (first dotted number in the most significant byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

// 127.0.0.1.
constexpr std::uint32_t loopback_address = 0x7F000001;

// Reads "a.b.c.d" from the start of text (at most length bytes, no terminator needed): leading
// white space skipped, each number plain decimal 0-255 (leading zeros allowed), anything after
// the fourth number ignored. Anything else - a sign, a blank inside, a missing or oversized
// number - is not an address: returns false and leaves address untouched.
bool parse_ipv4_address(const char* text, std::size_t length, std::uint32_t& address);

// "%u.%u.%u.%u", most significant byte first.
std::string format_ipv4_address(std::uint32_t address);

}  // namespace net
