// The routing table through IP Helper.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "net/default_gateway.h"

namespace net {

std::uint32_t default_gateway() {
    ULONG size = 0;
    if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return 0;
    // The table may grow between the two calls: a few tries, then give up.
    std::vector<unsigned char> buffer;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 3 && status == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buffer.assign(size, 0);
        status = GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data()), &size, FALSE);
    }
    if (status != NO_ERROR) return 0;
    const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    std::uint32_t best = 0;
    DWORD best_metric = 0;
    for (DWORD n = 0; n < table->dwNumEntries; ++n) {
        const MIB_IPFORWARDROW& row = table->table[n];
        if (row.dwForwardDest != 0 || row.dwForwardMask != 0 || row.dwForwardNextHop == 0) continue;
        if (best != 0 && row.dwForwardMetric1 >= best_metric) continue;
        best = ntohl(row.dwForwardNextHop);
        best_metric = row.dwForwardMetric1;
    }
    return best;
}

}  // namespace net
