#include "online/address_query.h"

#include <cstdio>
#include <vector>

#include "core/plugin_state.h"
#include "net/ipv4.h"
#include "online/address_text.h"
#include "online/online_constants.h"

namespace online {

namespace {

void publish_formatted(PluginState& state, const char* format, const char* url) {
    char text[PublishedText::capacity];
    std::snprintf(text, sizeof text, format, url);
    state.wan_ip_text.publish(text);
}

}  // namespace

bool run_address_query(PluginState& state, HttpFetcher& fetcher, const char* url) {
    state.ip_query_running.store(true, std::memory_order_release);
    std::vector<char> reply(ip_reply_capacity);
    std::size_t received = 0;
    bool found = false;
    switch (fetcher.fetch(url, reply.data(), reply.size(), received)) {
    case HttpFetcher::Outcome::session_failed:
        state.wan_ip_text.publish(text_open_session_failed);
        break;
    case HttpFetcher::Outcome::open_failed:
        publish_formatted(state, format_open_url_failed, url);
        break;
    case HttpFetcher::Outcome::read_failed:
        publish_formatted(state, format_read_failed, url);
        break;
    case HttpFetcher::Outcome::received: {
        std::uint32_t address = 0;
        if (received > reply.size()) received = reply.size();
        // Address 0.0.0.0 is no one's public address, and 0 means "unknown" to every reader.
        if (parse_ipv4_address(reply.data(), received, address) && address != 0) {
            // Final: later queries cannot start, and the pointer hook_sku_text hands out stays valid.
            state.wan_ip_text.publish_final(net::format_ipv4(address).c_str());
            state.wan_ip.store(address, std::memory_order_release);
            found = true;
        } else {
            publish_formatted(state, format_not_an_address, url);
        }
        break;
    }
    }
    state.ip_query_running.store(false, std::memory_order_release);
    return found;
}

}  // namespace online
