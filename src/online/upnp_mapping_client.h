// The mapping trigger's client in the plug-in: the exported UPNPNAT, one object per attempt,
// and the attempt's one deadline.
#pragma once

#include <memory>

#include "online/mapping_trigger.h"

namespace online {

std::unique_ptr<PortMappingClient> make_upnpnat_client();

}  // namespace online
