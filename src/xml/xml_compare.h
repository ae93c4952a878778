// Case-insensitive byte-string comparison shared by the parser and the node queries.
// On Windows this is the runtime's multibyte-aware comparison (a character of the active
// code page is compared as one character); elsewhere ASCII letters fold and every other
// byte compares as itself.
#pragma once

#include <cstddef>

// True when a and b are equal ignoring case (both NUL-terminated).
bool xml_equal_ignoring_case(const char* a, const char* b) noexcept;

// True when the first `bytes` bytes of text and prefix are equal ignoring case. Reading stops
// at a NUL in either string (a NUL in text before `bytes` bytes of prefix means no match),
// so text may end before `bytes` bytes.
bool xml_starts_with_ignoring_case(const char* text, const char* prefix, std::size_t bytes) noexcept;
