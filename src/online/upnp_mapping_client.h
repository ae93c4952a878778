// The mapping trigger's client in the plug-in: the exported UPNPNAT, one object per attempt,
// and the attempt's one deadline.
#pragma once

#include <memory>
#include <optional>

#include "online/mapping_keeper.h"
#include "online/mapping_trigger.h"

class UPNPNAT;

namespace online {

std::unique_ptr<PortMappingClient> make_upnpnat_client();

// The mapping UPNPNAT's add just made, on the service it found, for the keeper; nullopt
// without a service or with an internal client that is not a dotted quad.
std::optional<KeptMapping> upnpnat_kept_mapping(const UPNPNAT& nat, const char* description, const char* internal_client,
                                                unsigned short external_port, const char* protocol,
                                                unsigned int lease_duration);

}  // namespace online
