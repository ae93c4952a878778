#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/plugin_state.h"
#include "online/local_address_trigger.h"

namespace {

// Records what the trigger asks of the router; every recorded call is "traffic".
struct RouterLog {
    std::vector<std::string> calls;
    bool discovery_succeeds = true;
    bool mapping_succeeds = true;
    bool fallback_succeeds = false;
    int clients_alive = 0;
};

class RecordingClient : public port_mapping::GatewayClient {
public:
    explicit RecordingClient(RouterLog& log) : log_(log) { ++log_.clients_alive; }
    ~RecordingClient() override { --log_.clients_alive; }
    bool init(int attempts, int reserved_value) override {
        log_.calls.push_back("init " + std::to_string(attempts) + " " + std::to_string(reserved_value));
        return true;
    }
    bool discovery() override {
        log_.calls.push_back("discovery");
        return log_.discovery_succeeds;
    }
    port_mapping::UpnpAddAnswer add_port_mapping(const char* description, const char* internal_client,
                                                 unsigned short external_port, unsigned short internal_port,
                                                 const char* protocol, unsigned int lease_duration) override {
        log_.calls.push_back(std::string("add ") + description + " " + internal_client + " " +
                             std::to_string(external_port) + " " + std::to_string(internal_port) + " " + protocol +
                             " " + std::to_string(lease_duration));
        return port_mapping::upnp_add_answer(log_.mapping_succeeds, 0, {});
    }
    bool fallback_map(std::uint32_t ip) override {
        log_.calls.push_back("fallback " + std::to_string(ip));
        return log_.fallback_succeeds;
    }

private:
    RouterLog& log_;
};

class MappingTrigger : public ::testing::Test {
protected:
    std::uint32_t report(std::uint32_t ip) {
        log.calls.clear();
        const online::LocalAddressOutcome outcome =
            online::on_local_address(state, ip, [this] { return std::make_unique<RecordingClient>(log); });
        EXPECT_EQ(log.clients_alive, 0);
        // As the plug-in's hook hands the outcome on: every attempt to the log, one that mapped
        // the game port to the keeper.
        if (outcome.attempt) {
            attempted.push_back(port_mapping::report_lines(*outcome.attempt));
            if (outcome.attempt->game_port_mapped()) handed_over.push_back(*outcome.attempt);
        }
        return outcome.ip;
    }
    PluginState state;
    RouterLog log;
    std::vector<port_mapping::MappingReport> handed_over;  // what the keeper would be given
    std::vector<std::string> attempted;              // what the mapping log would be given
};

TEST_F(MappingTrigger, NoTrafficForZeroLoopbackOrWithoutUpnp) {
    EXPECT_EQ(report(0xC0A80114), 0xC0A80114u);  // use_upnp not ticked
    EXPECT_TRUE(log.calls.empty());
    state.use_upnp = true;
    EXPECT_EQ(report(0), 0u);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(report(0x7F000001), 0x7F000001u);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(state.mapped_local_ip, 0u);
}

TEST_F(MappingTrigger, MapsEachNewAddressOnce) {
    state.use_upnp = true;
    EXPECT_EQ(report(0xC0A80114), 0xC0A80114u);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"init 5 10", "discovery", "add VORSK 192.168.1.20 3658 3658 UDP 86400"}));
    EXPECT_EQ(state.mapped_local_ip, 0xC0A80114u);

    report(0xC0A80114);
    EXPECT_TRUE(log.calls.empty());

    report(0x0A000005);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[2], "add VORSK 10.0.0.5 3658 3658 UDP 86400");
    EXPECT_EQ(state.mapped_local_ip, 0x0A000005u);
}

TEST_F(MappingTrigger, FailuresChangeNothingAndAreRetried) {
    state.use_upnp = true;
    log.discovery_succeeds = false;
    EXPECT_EQ(report(0xC0A80114), 0xC0A80114u);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"init 5 10", "discovery", "fallback 3232235796"}));
    EXPECT_EQ(state.mapped_local_ip, 0u);

    log.discovery_succeeds = true;
    log.mapping_succeeds = false;
    report(0xC0A80114);
    EXPECT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls.back(), "fallback 3232235796");
    EXPECT_EQ(state.mapped_local_ip, 0u);

    log.mapping_succeeds = true;
    report(0xC0A80114);
    EXPECT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(state.mapped_local_ip, 0xC0A80114u);
}

TEST_F(MappingTrigger, FallbackMapsOnlyWhenTheVersionOneClientFails) {
    state.use_upnp = true;
    log.fallback_succeeds = true;
    report(0xC0A80114);  // version 1 maps: the fallback is not asked
    EXPECT_EQ(log.calls, (std::vector<std::string>{"init 5 10", "discovery", "add VORSK 192.168.1.20 3658 3658 UDP 86400"}));

    log.discovery_succeeds = false;
    report(0x0A000005);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"init 5 10", "discovery", "fallback 167772165"}));
    EXPECT_EQ(state.mapped_local_ip, 0x0A000005u);
    report(0x0A000005);  // mapped by the fallback counts as mapped
    EXPECT_TRUE(log.calls.empty());

    log.discovery_succeeds = true;
    log.mapping_succeeds = false;
    report(0x0A000006);
    EXPECT_EQ(log.calls.back(), "fallback 167772166");
    EXPECT_EQ(state.mapped_local_ip, 0x0A000006u);
}

// The lobby's probe port is forwarded only with both "Online" and "Use UPnP for host port"
// ticked, and only after the game port's own request.
TEST_F(MappingTrigger, ProbePortOnlyWithBothBoxesTicked) {
    const std::vector<std::string> game_port = {"init 5 10", "discovery", "add VORSK 192.168.1.20 3658 3658 UDP 86400"};
    std::vector<std::string> both = game_port;
    both.push_back("add VORSK probe 192.168.1.20 9901 9901 UDP 86400");
    struct Case {
        bool use_upnp, online;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {false, false, {}}, {false, true, {}}, {true, false, game_port}, {true, true, both}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("use UPnP ") + (c.use_upnp ? "on" : "off") + ", online " + (c.online ? "on" : "off"));
        state.mapped_local_ip = 0;
        state.use_upnp = c.use_upnp;
        state.online = c.online;
        report(0xC0A80114);
        EXPECT_EQ(log.calls, c.calls);
        EXPECT_EQ(state.mapped_local_ip, c.use_upnp ? 0xC0A80114u : 0u);
    }
}

// The keeper is handed what each new address got mapped, and nothing for an address already
// mapped or one that nothing mapped.
TEST_F(MappingTrigger, HandsWhatEachNewAddressMappedToTheKeeper) {
    state.use_upnp = true;
    report(0xC0A80114);
    ASSERT_EQ(handed_over.size(), 1u);
    EXPECT_EQ(handed_over[0].local_address, 0xC0A80114u);
    ASSERT_NE(handed_over[0].mapped_port(3658), nullptr);

    report(0xC0A80114);  // the same address: nothing new to keep
    EXPECT_EQ(handed_over.size(), 1u);

    log.discovery_succeeds = false;  // a new address that nothing maps: the keeper goes on as it was
    report(0x0A000005);
    EXPECT_EQ(handed_over.size(), 1u);

    log.discovery_succeeds = true;
    report(0x0A000005);
    ASSERT_EQ(handed_over.size(), 2u);
    EXPECT_EQ(handed_over[1].local_address, 0x0A000005u);
}

// The log sees every attempt, the failed ones above all; an address already mapped makes none.
TEST_F(MappingTrigger, EveryAttemptReachesTheLogMappedOrNot) {
    state.use_upnp = true;
    log.mapping_succeeds = false;
    report(0xC0A80114);
    log.mapping_succeeds = true;
    report(0xC0A80114);
    report(0xC0A80114);
    EXPECT_EQ(attempted, (std::vector<std::string>{
                             "mapping attempt for 192.168.1.20: UPNPNAT's search found a version-1 service by 0 ms\n"
                             "  UPnP v1 UDP 3658 lease 86400: no answer at 0 ms\n"
                             "  UDP 3658 not mapped, after 0 ms\n",
                             "mapping attempt for 192.168.1.20: UPNPNAT's search found a version-1 service by 0 ms\n"
                             "  UPnP v1 UDP 3658 lease 86400: mapped, 86400 s at 0 ms\n"
                             "  UDP 3658 through UPnP v1, after 0 ms\n"}));
    EXPECT_EQ(handed_over.size(), 1u);
}

}  // namespace
