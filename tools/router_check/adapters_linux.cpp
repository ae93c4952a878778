// This machine's IPv4 adapters as Linux names them: getifaddrs for the addresses, sysfs for what
// each link is.
#include "adapters_gather.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace doctor {

namespace {

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

int prefix_of(std::uint32_t mask) {
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
    return bits;
}

}  // namespace

std::vector<AdapterFacts> gather_adapter_facts() {
    std::vector<AdapterFacts> found;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return found;
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        AdapterFacts facts;
        facts.name = entry->ifa_name;
        facts.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        if (entry->ifa_netmask != nullptr)
            facts.prefix_length = prefix_of(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr));
        facts.type_source = LinkTypeSource::linux_arphrd;
        // An alias ("eth0:1") is its link's address: sysfs knows the link by its own name.
        const std::string link = facts.name.substr(0, facts.name.find(':'));
        const std::string folder = "/sys/class/net/" + link + "/";
        try {
            facts.link_type = static_cast<unsigned>(std::stoul(file_text(folder + "type")));
        } catch (...) {
            facts.link_type = 0;
        }
        facts.linux_devtype = devtype_from_uevent(file_text(folder + "uevent"));
        struct stat info {};
        facts.linux_tun_device = stat((folder + "tun_flags").c_str(), &info) == 0;
        found.push_back(std::move(facts));
    }
    return found;
}

}  // namespace doctor
