#include "upnp/device_origin.h"

#include "upnp/url_split.h"

namespace upnp {

namespace {

bool in_range(std::uint32_t address, std::uint32_t network, int prefix_bits) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix_bits);
    return (address & mask) == network;
}

}  // namespace

std::optional<std::uint32_t> parse_dotted_quad(const std::string& text) {
    std::uint32_t address = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t first = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - first;
        if (digits == 0 || value > 255 || (digits > 1 && text[first] == '0')) return std::nullopt;
        address = (address << 8) | value;
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

std::string dotted_quad(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFu) + "." +
           std::to_string((address >> 8) & 0xFFu) + "." + std::to_string(address & 0xFFu);
}

bool is_lan_address(std::uint32_t address) {
    return in_range(address, 0x0A000000u, 8) || in_range(address, 0xAC100000u, 12) ||
           in_range(address, 0xC0A80000u, 16) || in_range(address, 0xA9FE0000u, 16) ||
           in_range(address, 0x7F000000u, 8);
}

bool url_bytes_safe(const std::string& url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

std::optional<std::uint32_t> url_host_address(const std::string& url) {
    std::string host;
    std::string path;
    unsigned short port = 0;
    if (!split_url(url.c_str(), host, port, path)) return std::nullopt;
    return parse_dotted_quad(host);
}

std::optional<std::string> ssdp_location(const std::string& answer) {
    if (answer.find("200 OK") == std::string::npos) return std::nullopt;
    const std::size_t start = answer.find("http://");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = answer.find('\r', start);
    if (end == std::string::npos) return std::nullopt;
    return answer.substr(start, end - start);
}

bool location_names_sender(const std::string& url, std::uint32_t sender) {
    if (!is_lan_address(sender) || !url_bytes_safe(url)) return false;
    std::string host;
    std::string path;
    unsigned short port = 0;
    if (!split_url(url.c_str(), host, port, path) || port == 0) return false;
    const std::optional<std::uint32_t> address = parse_dotted_quad(host);
    return address && *address == sender;
}

bool request_target(const std::string& url, std::uint32_t device, std::string& host, unsigned short& port,
                    std::string& path) {
    if (!url_bytes_safe(url) || !split_url(url.c_str(), host, port, path) || port == 0) return false;
    const std::optional<std::uint32_t> named = parse_dotted_quad(host);
    std::uint32_t target = 0;
    if (device != 0) {
        target = device;
        if (!named || *named != device) host = dotted_quad(device);
    } else {
        if (!named) return false;
        target = *named;
    }
    return is_lan_address(target);
}

}  // namespace upnp
