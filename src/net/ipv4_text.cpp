#include "net/ipv4_text.h"

#include <cstdio>

namespace net {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parse_ipv4_address(const char* text, std::size_t length, std::uint32_t& address) {
    if (text == nullptr) return false;
    std::size_t position = 0;
    while (position < length && is_blank(text[position])) ++position;
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= length || text[position] != '.') return false;
            ++position;
        }
        if (position >= length || !is_digit(text[position])) return false;
        unsigned value = 0;
        while (position < length && is_digit(text[position])) {
            value = value * 10 + static_cast<unsigned>(text[position] - '0');
            if (value > 255) return false;  // also keeps long digit runs from overflowing
            ++position;
        }
        result = (result << 8) | value;
    }
    address = result;
    return true;
}

std::string format_ipv4_address(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                  static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                  static_cast<unsigned>(address & 0xFF));
    return text;
}

}  // namespace net
