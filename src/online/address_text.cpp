#include "online/address_text.h"

#include <optional>
#include <string>

#include "net/ipv4.h"

namespace online {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parse_ipv4_address(const char* text, std::size_t length, std::uint32_t& address) {
    if (text == nullptr) return false;
    std::size_t position = 0;
    while (position < length && is_blank(text[position])) ++position;
    // The four numbers as the strict parse reads them: without their zero padding, and without
    // what follows the fourth.
    std::string quad;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= length || text[position] != '.') return false;
            quad += '.';
            ++position;
        }
        const std::size_t start = position;
        while (position < length && is_digit(text[position])) ++position;
        if (position == start) return false;
        std::size_t significant = start;
        while (significant + 1 < position && text[significant] == '0') ++significant;
        if (position - significant > 3) return false;  // over 255, however long the run of digits
        quad.append(text + significant, position - significant);
    }
    const std::optional<std::uint32_t> parsed = net::parse_ipv4(quad);
    if (!parsed) return false;
    address = *parsed;
    return true;
}

}  // namespace online
