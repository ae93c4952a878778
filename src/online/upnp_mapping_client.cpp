#include "online/upnp_mapping_client.h"

#include "online/mapping_fallback.h"
#include "net/attempt_deadline.h"
#include "upnp/upnpnat.h"

namespace online {

namespace {

class UpnpnatClient : public PortMappingClient {
public:
    bool init(int attempts, int reserved_value) override { return nat_.init(attempts, reserved_value); }
    bool discovery() override { return nat_.discovery(); }
    bool add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                          unsigned short internal_port, const char* protocol, unsigned int lease_duration) override {
        return nat_.add_port_mapping(description, internal_client, external_port, internal_port, protocol,
                                     lease_duration);
    }
    bool fallback_map(std::uint32_t ip) override {
        return map_by_fallback(*make_network_fallback(nat_), ip) != FallbackWay::none;
    }

private:
    // One deadline for the whole attempt (search, description, control request, every retry
    // and pause), so a misbehaving router cannot hold the game's thread for longer. It starts
    // with the client and is the current attempt of this thread until the client goes, which
    // the trigger does on the thread that made it.
    net::Attempt attempt_;
    UPNPNAT nat_;
};

}  // namespace

std::unique_ptr<PortMappingClient> make_upnpnat_client() { return std::make_unique<UpnpnatClient>(); }

}  // namespace online
