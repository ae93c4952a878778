// Fixed numbers and texts of the online assistance: nothing here is configurable.
#pragma once

#include <cstdint>

namespace online {

// The external-address service: answers a plain HTTP GET of "/raw" with the caller's public
// IPv4 address as dotted text. The same string goes into the request and the failure texts.
constexpr const char* ip_service_url = "http://ip.42.pl/raw";
constexpr const char* ip_query_agent = "IP retriever";
constexpr std::uint32_t ip_reply_capacity = 4096;  // one read, no more

constexpr const char* text_querying = "Querying IP...";
constexpr const char* text_open_session_failed = "Failed to open an internet connection.";
constexpr const char* format_open_url_failed = "Failed to open: %s\n";
constexpr const char* format_read_failed = "Failed to read: %s\n";
constexpr const char* format_not_an_address = "Not an IP address in the reply of: %s\n";

// What the host sends as its product identifier until the external address is known.
constexpr const char* sku_fallback_text = "SKU_TOVEL";

// Reachability responder.
constexpr std::uint16_t responder_port = 9901;
constexpr std::uint32_t responder_timeout_ms = 10000;

// UPnP mapping of the host's game port.
constexpr int upnp_attempts = 5;
constexpr int upnp_reserved_value = 10;
constexpr const char* mapping_description = "VORSK";
constexpr const char* mapping_protocol = "UDP";
constexpr std::uint16_t host_game_port = 3658;
constexpr std::uint32_t mapping_lease_seconds = 86400;
constexpr std::uint32_t loopback_address = 0x7F000001;

}  // namespace online
