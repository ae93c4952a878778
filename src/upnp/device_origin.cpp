/*
 * Decides which URLs taken from a device's answers may be requested, and at which address.
 * ssdp_location cuts the URL out of a search answer, location_names_sender holds it against the
 * sender, and request_target settles the host, port and path to connect to. Addresses are compared
 * as numbers in host order.
 */
#include "upnp/device_origin.h"

#include "net/ipv4.h"
#include "upnp/url_split.h"

namespace upnp {

bool is_lan_address(std::uint32_t address) {
    const net::Ipv4Class kind = net::classify_ipv4(address);
    return kind == net::Ipv4Class::private_use || kind == net::Ipv4Class::link_local ||
           kind == net::Ipv4Class::loopback;
}

bool url_bytes_safe(const std::string& url) {
    for (const char c : url) {
        // Where char is signed, a byte such as 0xe9 would compare as negative; the cast keeps it
        // above 0x7f.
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
    return net::parse_ipv4(host);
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
    const std::optional<std::uint32_t> address = net::parse_ipv4(host);
    return address && *address == sender;
}

// The output arguments may already be filled when this returns false, so the result must be
// checked before using them.
bool request_target(const std::string& url, std::uint32_t device, std::string& host, unsigned short& port,
                    std::string& path) {
    if (!url_bytes_safe(url) || !split_url(url.c_str(), host, port, path) || port == 0) return false;
    const std::optional<std::uint32_t> named = net::parse_ipv4(host);
    std::uint32_t target = 0;
    if (device != 0) {
        target = device;
        if (!named || *named != device) host = net::format_ipv4(device);
    } else {
        if (!named) return false;
        target = *named;
    }
    return is_lan_address(target);
}

}  // namespace upnp
