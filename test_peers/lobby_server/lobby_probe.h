// The lobby server's side of the reachability probe: send one datagram to the responder and
// wait for its answer.
#pragma once

#include <cstdint>
#include <string>

namespace peers {

struct ProbeResult {
    bool answered = false;
    std::uint32_t answer = 0;      // little-endian value of the answer's first 4 bytes
    std::size_t answer_length = 0;
    std::uint16_t source_port = 0;  // where the answer came from
    std::string error;              // set when the probe could not be sent at all
};

// Named datagrams: probe (the probe value), other (another 4-byte value), short (the probe's
// two low bytes), empty, long (the probe value and one byte more).
bool find_probe_datagram(const std::string& name, std::string& datagram);

// Sends datagram from an ephemeral port to address:port and waits up to timeout_ms for a reply.
ProbeResult send_probe(const char* address, std::uint16_t port, const std::string& datagram, int timeout_ms);

}  // namespace peers
