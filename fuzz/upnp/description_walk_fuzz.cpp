// Feeds arbitrary bytes to the description walks as a router's answer to the description
// request: the game's walk (UPNPNAT, parse included) and the version-2 fallback's. Checks that
// whatever control URL a walk yields, a request for it goes only to the device that was asked,
// with bytes that cannot change the request. Run with a per-input time budget (-timeout), so a
// description that makes a walk slow is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/attempt_deadline.h"
#include "upnp/device_origin.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"
#include "upnp/wan_service.h"

namespace {

const char describe_url[] = "http://192.168.1.1:5000/rootDesc.xml";
constexpr std::uint32_t device = 0xC0A80101;

void check_target(const std::string& control_url) {
    std::string host, path;
    unsigned short port = 0;
    if (!upnp::request_target(control_url, device, host, port, path)) return;
    if (host != "192.168.1.1" || port == 0 || !upnp::url_bytes_safe(path)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string response(reinterpret_cast<const char*>(data), size);
    net::Attempt attempt;  // the walk's own deadline, as in the game
    UPNPNAT client;
    client.init(1, 10);
    if (upnp::UpnpnatInspector::walk_description(client, describe_url, response))
        check_target(upnp::UpnpnatInspector::control_url(client));
    if (const auto service = upnp::find_wan_service(response, describe_url)) {
        if (service->device != device) __builtin_trap();
        check_target(service->control_url);
    }
    return 0;
}
