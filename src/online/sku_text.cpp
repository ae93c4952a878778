#include "online/sku_text.h"

#include "core/plugin_state.h"
#include "online/online_constants.h"

namespace online {

const char* sku_text(const PluginState& state) {
    // Acquire pairs with the query's release store of `wan_ip`, made after the text was final.
    if (state.wan_ip.load(std::memory_order_acquire) != 0) return state.wan_ip_text.read();
    return sku_fallback_text;
}

}  // namespace online
