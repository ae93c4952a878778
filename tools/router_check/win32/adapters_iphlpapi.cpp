// This machine's IPv4 adapters through IP Helper: GetAdaptersAddresses gives each adapter's
// friendly name, driver description, IfType and addresses with their on-link prefix.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "adapters_gather.h"

namespace doctor {

namespace {

std::string utf8_of(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}

}  // namespace

std::vector<AdapterFacts> gather_adapter_facts() {
    std::vector<AdapterFacts> found;
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list may grow between two calls: a few tries, then give up.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 3 && status == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.assign(size, 0);
        status = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (status != NO_ERROR) return found;
    for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) continue;
            AdapterFacts facts;
            facts.name = utf8_of(adapter->FriendlyName);
            facts.description = utf8_of(adapter->Description);
            facts.address = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
            facts.prefix_length = unicast->OnLinkPrefixLength;
            facts.type_source = LinkTypeSource::windows_if_type;
            facts.link_type = adapter->IfType;
            if ((facts.address >> 24) == 127) continue;
            found.push_back(std::move(facts));
        }
    }
    return found;
}

}  // namespace doctor
