#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "address_service/address_service.h"
#include "core/plugin_state.h"
#include "online/address_query.h"
#include "online/sku_text.h"
#include "online/online_constants.h"
#include "online/plain_http_fetcher.h"
#include "online/worker_threads.h"

namespace {

struct FixedFetcher : online::HttpFetcher {
    Outcome outcome = Outcome::received;
    std::string body;
    int calls = 0;
    Outcome fetch(const char*, char* buffer, std::size_t capacity, std::size_t& received) override {
        ++calls;
        received = body.size() < capacity ? body.size() : capacity;
        std::memcpy(buffer, body.data(), received);
        return outcome;
    }
};

std::string with_url(const char* format, const std::string& url) {
    char text[256];
    std::snprintf(text, sizeof text, format, url.c_str());
    return text;
}

TEST(AddressQuery, EachFailureHasItsTextAndLeavesTheAddressUnknown) {
    const std::string url = "http://example.invalid/raw";
    struct Case {
        online::HttpFetcher::Outcome outcome;
        const char* body;
        std::string text;
    } cases[] = {
        {online::HttpFetcher::Outcome::session_failed, "", "Failed to open an internet connection."},
        {online::HttpFetcher::Outcome::open_failed, "", with_url("Failed to open: %s\n", url)},
        {online::HttpFetcher::Outcome::read_failed, "", with_url("Failed to read: %s\n", url)},
        {online::HttpFetcher::Outcome::received, "0.0.0.0", with_url(online::format_not_an_address, url)},
        {online::HttpFetcher::Outcome::received, "1.2.3", with_url(online::format_not_an_address, url)},
    };
    for (const Case& c : cases) {
        PluginState state;
        state.wan_ip_text.publish(initial_wan_ip_text);
        FixedFetcher fetcher;
        fetcher.outcome = c.outcome;
        fetcher.body = c.body;
        EXPECT_FALSE(online::run_address_query(state, fetcher, url.c_str()));
        EXPECT_EQ(state.wan_ip_text.read(), c.text);
        EXPECT_EQ(state.wan_ip.load(), 0u);
        EXPECT_FALSE(state.ip_query_running.load());
        EXPECT_STREQ(online::sku_text(state), "SKU_TOVEL");
    }
}

TEST(AddressQuery, ReplyScannedFromAFullBufferWithoutTerminator) {
    PluginState state;
    FixedFetcher fetcher;
    fetcher.body.assign(online::ip_reply_capacity + 100, '7');  // digits to the last byte and beyond
    EXPECT_FALSE(online::run_address_query(state, fetcher, online::ip_service_url));
    fetcher.body = "203.0.113.7\n";
    fetcher.body.resize(online::ip_reply_capacity, '9');
    EXPECT_TRUE(online::run_address_query(state, fetcher, online::ip_service_url));
    EXPECT_STREQ(state.wan_ip_text.read(), "203.0.113.7");
    EXPECT_EQ(state.wan_ip.load(), 0xCB007107u);
}

// The whole query over real HTTP, against the address-service stand-in on loopback.
class AddressQueryOverHttp : public ::testing::Test {
protected:
    std::string url_for(const peers::AddressService& service) {
        return "http://127.0.0.1:" + std::to_string(service.port()) + "/raw";
    }
};

TEST_F(AddressQueryOverHttp, RepliesFromTheService) {
    struct Case {
        const char* reply;
        const char* text;  // null: the not-an-address text
        std::uint32_t address;
    } cases[] = {
        {"good", "198.51.100.23", 0xC6336417},
        {"line_break", "198.51.100.23", 0xC6336417},
        {"leading_zeros", "10.1.2.3", 0x0A010203},
        {"long_body", "198.51.100.23", 0xC6336417},
        {"garbage", nullptr, 0},
        {"empty", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string body;
        ASSERT_TRUE(peers::find_address_reply(c.reply, body));
        peers::AddressService service("127.0.0.1", 0, body);
        ASSERT_TRUE(service.listening());
        std::string url = url_for(service);
        PluginState state;
        online::PlainHttpFetcher fetcher(3000);
        EXPECT_EQ(online::run_address_query(state, fetcher, url.c_str()), c.address != 0) << c.reply;
        EXPECT_EQ(state.wan_ip_text.read(), c.text ? std::string(c.text) : with_url(online::format_not_an_address, url))
            << c.reply;
        EXPECT_EQ(state.wan_ip.load(), c.address) << c.reply;
        EXPECT_EQ(service.requests_served(), 1) << c.reply;
        EXPECT_EQ(service.last_request().rfind("GET /raw HTTP/1.0\r\n", 0), 0u) << service.last_request();
    }
}

TEST_F(AddressQueryOverHttp, NoServerAndStalledServer) {
    std::uint16_t closed_port;
    {
        peers::AddressService gone("127.0.0.1", 0, "");
        closed_port = gone.port();
    }
    PluginState state;
    online::PlainHttpFetcher fetcher(500);
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/raw";
    EXPECT_FALSE(online::run_address_query(state, fetcher, url.c_str()));
    EXPECT_EQ(state.wan_ip_text.read(), with_url("Failed to open: %s\n", url));

    peers::AddressService stalled("127.0.0.1", 0, "198.51.100.23", true);
    url = url_for(stalled);
    EXPECT_FALSE(online::run_address_query(state, fetcher, url.c_str()));
    EXPECT_EQ(state.wan_ip_text.read(), with_url("Failed to read: %s\n", url));
    EXPECT_EQ(state.wan_ip.load(), 0u);
}

// A game thread watching while the query thread publishes: once it sees the address number it
// must find the dotted text, and once the running flag falls the result must be complete.
TEST_F(AddressQueryOverHttp, GameThreadSeesTextBeforeNumberBeforeFlag) {
    peers::AddressService service("127.0.0.1", 0, "203.0.113.7\r\n");
    std::string url = url_for(service);
    PluginState state;
    state.wan_ip_text.publish(initial_wan_ip_text);
    auto query = [&] {
        online::PlainHttpFetcher fetcher(3000);
        online::run_address_query(state, fetcher, url.c_str());
    };
    std::atomic<bool> finished{false};
    auto launch = [&](std::function<void()> body) {
        std::thread([body = std::move(body), &finished] {
            body();
            finished.store(true, std::memory_order_release);
        }).detach();
        return true;
    };
    ASSERT_TRUE(online::start_address_query(state, launch, query));
    bool mismatch = false;
    for (long spins = 0; spins < 200000000 && !finished.load(std::memory_order_acquire); ++spins) {
        bool running = state.ip_query_running.load(std::memory_order_acquire);
        const char* sku = online::sku_text(state);
        if (std::strcmp(sku, "SKU_TOVEL") != 0 && std::strcmp(sku, "203.0.113.7") != 0) mismatch = true;
        if (!running && state.wan_ip.load(std::memory_order_acquire) == 0) mismatch = true;
    }
    ASSERT_TRUE(finished.load());
    EXPECT_FALSE(mismatch);
    EXPECT_STREQ(online::sku_text(state), "203.0.113.7");
    // Known for good: no further start, and the text handed to the host stays where it is.
    const char* handed_out = online::sku_text(state);
    EXPECT_FALSE(online::start_address_query(state, launch, query));
    EXPECT_EQ(online::sku_text(state), handed_out);
}

TEST(AddressQueryStart, OneAtATimeAndFailedStartLeavesNoTrace) {
    PluginState state;
    int launches = 0;
    std::function<void()> held;
    auto keep = [&](std::function<void()> body) {
        ++launches;
        held = std::move(body);
        return true;
    };
    auto refuse = [&](std::function<void()>) {
        ++launches;
        return false;
    };
    auto throws = [&](std::function<void()>) -> bool { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };

    EXPECT_FALSE(online::start_address_query(state, refuse, [] {}));
    EXPECT_FALSE(state.ip_query_running.load());
    EXPECT_FALSE(online::start_address_query(state, throws, [] {}));
    EXPECT_FALSE(state.ip_query_running.load());

    EXPECT_TRUE(online::start_address_query(state, keep, [] {}));
    EXPECT_TRUE(state.ip_query_running.load());
    EXPECT_FALSE(online::start_address_query(state, keep, [] {}));  // one runs already
    EXPECT_EQ(launches, 2);

    state.ip_query_running = false;
    state.wan_ip = 0x01020304;
    EXPECT_FALSE(online::start_address_query(state, keep, [] {}));
    EXPECT_EQ(launches, 2);
}

}  // namespace
