// Feeds arbitrary datagrams to the PCP and NAT-PMP answer decoders. Each gets an exact-size
// copy, so a read past the end is caught. The PCP decoder is also run with the datagram's own
// nonce and ports, so the fuzzer reaches the fields behind the match checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pcp_natpmp/port_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> datagram(data, data + size);
    const std::uint8_t* bytes = datagram.empty() ? nullptr : datagram.data();
    pcp_natpmp::PortMapResult result;
    pcp_natpmp::decode_natpmp_public_address_answer(bytes, datagram.size(), result);
    pcp_natpmp::decode_natpmp_map_udp_answer(bytes, datagram.size(), 3658, result);
    pcp_natpmp::decode_announce_answer(bytes, datagram.size());
    const pcp_natpmp::PcpNonce fixed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    pcp_natpmp::decode_pcp_map_answer(bytes, datagram.size(), fixed, pcp_natpmp::protocol_udp, 3658, result);
    if (size >= pcp_natpmp::pcp_map_bytes) {
        pcp_natpmp::PcpNonce own{};
        std::copy(data + 24, data + 36, own.begin());
        const std::uint16_t internal_port = static_cast<std::uint16_t>(data[40] << 8 | data[41]);
        if (pcp_natpmp::decode_pcp_map_answer(bytes, datagram.size(), own, data[36], internal_port, result) &&
            result.internal_port != internal_port)
            __builtin_trap();
    }
    return 0;
}
