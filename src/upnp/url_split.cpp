#include "upnp/url_split.h"

#include <cstring>

bool split_url(const char* url, std::string& host, unsigned short& port, std::string& path) {
    if (url == nullptr) return false;
    const char* scheme_end = std::strstr(url, "://");
    if (scheme_end == nullptr) return false;
    const char* start = scheme_end + 3;
    const char* colon = std::strchr(start, ':');
    const char* slash = std::strchr(start, '/');
    if (slash == nullptr) return false;
    if (colon == nullptr) {
        port = 80;
        host.assign(start, slash);
    } else {
        host.assign(start, colon);
        // As atoi reads it, kept in 16 bits; the digits are read without overflow.
        const char* digit = colon + 1;
        while (*digit == ' ' || (*digit >= '\t' && *digit <= '\r')) ++digit;
        bool negative = false;
        if (*digit == '+' || *digit == '-') negative = *digit++ == '-';
        unsigned value = 0;
        for (; *digit >= '0' && *digit <= '9'; ++digit) value = value * 10u + static_cast<unsigned>(*digit - '0');
        if (negative) value = 0u - value;
        port = static_cast<unsigned short>(value & 0xFFFFu);
    }
    path.assign(slash);
    return true;
}
