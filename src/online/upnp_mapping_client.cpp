#include "online/upnp_mapping_client.h"

#include "online/mapping_fallback.h"
#include "net/attempt_deadline.h"
#include "upnp/device_origin.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"

namespace online {

namespace {

class UpnpnatClient : public PortMappingClient {
public:
    bool init(int attempts, int reserved_value) override { return nat_.init(attempts, reserved_value); }
    bool discovery() override { return nat_.discovery(); }
    bool add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                          unsigned short internal_port, const char* protocol, unsigned int lease_duration) override {
        const bool added = nat_.add_port_mapping(description, internal_client, external_port, internal_port,
                                                 protocol, lease_duration);
        if (added) kept_ = upnpnat_kept_mapping(nat_, description, internal_client, external_port, protocol, lease_duration);
        return added;
    }
    bool fallback_map(std::uint32_t ip) override {
        KeptMapping mapped;
        if (map_by_fallback(*make_network_fallback(nat_), ip, &mapped) == FallbackWay::none) return false;
        kept_ = std::move(mapped);
        return true;
    }
    std::vector<KeptMapping> kept_mappings() const override {
        if (!kept_) return {};
        return {*kept_};
    }

private:
    // One deadline for the whole attempt (search, description, control request, every retry
    // and pause), so a misbehaving router cannot hold the game's thread for longer. It starts
    // with the client and is the current attempt of this thread until the client goes, which
    // the trigger does on the thread that made it.
    net::Attempt attempt_;
    UPNPNAT nat_;
    std::optional<KeptMapping> kept_;
};

}  // namespace

std::optional<KeptMapping> upnpnat_kept_mapping(const UPNPNAT& nat, const char* description, const char* internal_client,
                                                unsigned short external_port, const char* protocol,
                                                unsigned int lease_duration) {
    const std::optional<std::uint32_t> ip = upnp::parse_dotted_quad(internal_client ? internal_client : "");
    const std::string& service_type = upnp::UpnpnatInspector::service_type(nat);
    if (!ip || service_type.empty()) return std::nullopt;
    upnp::WanService service;
    service.service_type = service_type;
    service.control_url = upnp::UpnpnatInspector::control_url(nat);
    service.base_url = upnp::UpnpnatInspector::base_url(nat);
    service.version = service_type.back() - '0';
    // Sent where the game's own add went: the device whose description named the service.
    service.device = upnp::url_host_address(upnp::UpnpnatInspector::describe_url(nat)).value_or(0);
    KeptMapping kept = kept_upnp_game_port(service, *ip);
    kept.port = external_port;
    kept.protocol = protocol ? protocol : "";
    kept.description = description ? description : "";
    kept.lease_seconds = lease_duration;
    return kept;
}

std::unique_ptr<PortMappingClient> make_upnpnat_client() { return std::make_unique<UpnpnatClient>(); }

}  // namespace online
