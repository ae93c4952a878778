// What the host is handed in place of its own product identifier.
#pragma once

struct PluginState;

namespace online {

// The SKU text: the external address once known (final, so the pointer stays valid), before that
// the fallback text. Depends on `wan_ip` alone.
const char* sku_text(const PluginState& state);

}  // namespace online
