// Fixed numbers and texts of the online assistance: nothing here is configurable.
#pragma once

#include <cstdint>

#include "port_mapping/game_ports.h"

namespace online {

// The external-address service: answers a plain HTTP GET of "/raw" with the caller's public
// IPv4 address as dotted text. The same string goes into the request and the failure texts.
constexpr const char* ip_service_url = "http://ip.42.pl/raw";
constexpr const char* ip_query_agent = "IP retriever";
constexpr std::uint32_t ip_reply_capacity = 4096;  // one read, no more

constexpr const char* text_open_session_failed = "Failed to open an internet connection.";
constexpr const char* format_open_url_failed = "Failed to open: %s\n";
constexpr const char* format_read_failed = "Failed to read: %s\n";
constexpr const char* format_not_an_address = "Not an IP address in the reply of: %s\n";

// What the host sends as its product identifier until the external address is known.
constexpr const char* sku_fallback_text = "SKU_TOVEL";

// Reachability responder: on the port the mapping forwards for the lobby's probe.
constexpr std::uint16_t responder_port = port_mapping::probe_port;
constexpr std::uint32_t responder_timeout_ms = 10000;

}  // namespace online
