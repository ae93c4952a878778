/*
 * Compares byte strings without regard to case, through the C runtime's multibyte functions on
 * Windows and a plain loop over fold elsewhere, so the two builds can differ on non-ASCII bytes.
 */
#include "xml/xml_compare.h"

#ifdef _WIN32
#include <mbstring.h>

bool xml_equal_ignoring_case(const char* a, const char* b) noexcept {
    return _mbsicmp(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b)) == 0;
}

bool xml_starts_with_ignoring_case(const char* text, const char* prefix, std::size_t bytes) noexcept {
    return _mbsnbicmp(reinterpret_cast<const unsigned char*>(text), reinterpret_cast<const unsigned char*>(prefix),
                      bytes) == 0;
}

#else

namespace {

inline unsigned char fold(unsigned char byte) noexcept {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

}  // namespace

bool xml_equal_ignoring_case(const char* a, const char* b) noexcept {
    const auto* left = reinterpret_cast<const unsigned char*>(a);
    const auto* right = reinterpret_cast<const unsigned char*>(b);
    // Testing left alone for NUL is enough: if right ends first, its 0 differs from left's nonzero
    // byte and stops the loop.
    while (*left != 0 && fold(*left) == fold(*right)) {
        ++left;
        ++right;
    }
    // "ab" against "abc" compares 0 with 'c' here and gives false.
    return fold(*left) == fold(*right);
}

bool xml_starts_with_ignoring_case(const char* text, const char* prefix, std::size_t bytes) noexcept {
    const auto* left = reinterpret_cast<const unsigned char*>(text);
    const auto* right = reinterpret_cast<const unsigned char*>(prefix);
    for (std::size_t i = 0; i < bytes; ++i) {
        // A NUL in just one string fails here, so neither is read past its end.
        if (left[i] != right[i]) {
            if (fold(left[i]) != fold(right[i])) {
                return false;
            }
        } else if (left[i] == 0) {
            return true;  // both strings ended together inside the window
        }
    }
    return true;
}

#endif
