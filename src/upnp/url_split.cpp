/*
 * Takes the split from net::split_url and then applies the game's own reading of the port,
 * including a ':' that stands inside the path. The outputs are written only after the checks have
 * passed, so a false return leaves them as they were.
 */
#include "upnp/url_split.h"

#include <optional>
#include <string_view>

#include "net/url_split.h"

namespace {

// As atoi reads it, kept in 16 bits; the digits are read without overflow.
unsigned short atoi_port(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    unsigned value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = value * 10u + static_cast<unsigned>(text[at] - '0');
    // Unsigned arithmetic wraps, so "-1" ends as 65535 and "65537" as 1 after the mask; text
    // without digits gives 0.
    if (negative) value = 0u - value;
    return static_cast<unsigned short>(value & 0xFFFFu);
}

}  // namespace

bool split_url(const char* url, std::string& host, unsigned short& port, std::string& path) {
    if (url == nullptr) return false;
    const std::optional<net::UrlParts> parts = net::split_url(url);
    if (!parts || parts->path.empty()) return false;
    std::string_view host_text = parts->host;
    std::optional<std::string_view> port_text = parts->port;
    if (!port_text) {
        // A ':' in the path still ends the host there (the host then runs on into the path).
        const std::size_t colon = parts->path.find(':');
        if (colon != std::string_view::npos) {
            // The pointer distance is meaningful only because host and path are views into the
            // same buffer, host first.
            host_text = std::string_view(host_text.data(),
                                         static_cast<std::size_t>(parts->path.data() + colon - host_text.data()));
            port_text = parts->path.substr(colon + 1);
        }
    }
    host.assign(host_text.data(), host_text.size());
    port = port_text ? atoi_port(*port_text) : 80;
    path.assign(parts->path.data(), parts->path.size());
    return true;
}
