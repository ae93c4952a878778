// Where the UPnP client may send a request: only to the device that answered the search, on
// the local network. A search answer names its description URL, the description names its
// control URL; any LAN host can answer, so neither is taken on trust:
// - the description URL must name, as a dotted quad, the address the answer came from;
// - the control URL is sent to that same device (another host named there is replaced by it);
// - no URL whose bytes could change a request (control bytes, spaces, bytes >= 0x7f) is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace upnp {

// Private ranges (10/8, 172.16/12, 192.168/16), link-local 169.254/16 and loopback 127/8: the
// places a home router answers from. Loopback stays allowed for a device on this machine, which
// a loopback sender and a loopback URL then both name.
bool is_lan_address(std::uint32_t address);

// True when every byte of `url` is printable ASCII other than the space (0x21-0x7e): nothing
// in it can end a request line or start a header.
bool url_bytes_safe(const std::string& url);

// The host of `url` (split_url's) as a dotted quad, or nullopt. Hosts in URLs are addresses
// only as net::parse_ipv4's strict dotted quads (no leading zeros, no fewer parts, no bare
// number: nothing inet_addr alone would read), here and wherever a request goes.
std::optional<std::uint32_t> url_host_address(const std::string& url);

// The SSDP answer's description URL, read as the game reads it: the answer holds "200 OK", and
// the URL runs from the first "http://" to the next carriage return. nullopt otherwise.
std::optional<std::string> ssdp_location(const std::string& answer);

// True when a description URL from an answer sent by `sender` (host order) may be fetched:
// safe bytes, a URL that splits, a dotted-quad host equal to the sender, a port other than 0,
// and a sender on the LAN.
bool location_names_sender(const std::string& url, std::uint32_t sender);

// Where a request for `url` goes. `device` is the device that answered (0 when unknown, as for
// a client pointed at a service by hand): a URL naming any other host is sent to the device, on
// the URL's port and path. False, and nothing to send, for unsafe bytes, a URL that does not
// split, a host that is not a dotted quad (when the device is unknown), port 0, or a target
// outside the LAN. `host` is then the dotted quad actually connected to.
bool request_target(const std::string& url, std::uint32_t device, std::string& host, unsigned short& port,
                    std::string& path);

}  // namespace upnp
