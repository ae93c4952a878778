// The routing table as Linux shows it.
#include <fstream>
#include <sstream>

#include "upnp/default_gateway.h"

namespace upnp {

std::uint32_t default_gateway() {
    std::ifstream file("/proc/net/route");
    if (!file) return 0;
    std::ostringstream text;
    text << file.rdbuf();
    return default_gateway_from_proc_route(text.str());
}

}  // namespace upnp
