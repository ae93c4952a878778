// The order of the fallback ways, what counts as a mapping, and the attempt's deadline, with a
// fake network that records what is asked of it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "online/mapping_fallback.h"
#include "net/attempt_deadline.h"
#include "upnp/descriptions.h"

namespace {

using online::FallbackWay;
using pcp_natpmp::PortMapProtocol;

const char* name_of(PortMapProtocol protocol) { return protocol == PortMapProtocol::pcp ? "pcp" : "natpmp"; }

struct FakeNetwork : online::FallbackNetwork {
    std::vector<std::string> calls;
    std::vector<int> budgets;
    bool has_v2 = false;
    bool v2_add_works = false;
    std::uint32_t gateway = 0xC0A84D01;
    // Per protocol: answered?, result, assigned port.
    bool pcp_answers = false, natpmp_answers = false;
    int pcp_result = 0, natpmp_result = 0;
    std::uint16_t pcp_port = 3658, natpmp_port = 3658;
    std::chrono::milliseconds map_takes{0};

    std::optional<upnp::WanService> upnp_service() override {
        calls.push_back("v2?");
        if (!has_v2) return std::nullopt;
        upnp::WanService service;
        service.service_type = "urn:schemas-upnp-org:service:WANIPConnection:2";
        service.control_url = "http://192.168.77.1:5000/ctl/IPConn";
        service.version = 2;
        return service;
    }
    bool upnp_add(const upnp::WanService& service, const std::string& internal_client) override {
        calls.push_back("v2 add " + internal_client + " " + service.control_url);
        return v2_add_works;
    }
    std::uint32_t default_gateway() override {
        calls.push_back("gateway?");
        return gateway;
    }
    pcp_natpmp::PortMapResult map_udp(PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& at,
                                std::uint32_t client) override {
        calls.push_back(std::string(name_of(protocol)) + " map " + std::to_string(client) + " via " +
                        std::to_string(at.address));
        budgets.push_back(at.budget_ms);
        pcp_natpmp::PortMapResult result;
        const bool pcp = protocol == PortMapProtocol::pcp;
        if (map_takes.count() > 0) {
            // A silent gateway: the exchange ends with its budget.
            std::this_thread::sleep_for(std::chrono::milliseconds(at.budget_ms));
            return result;
        }
        result.answered = pcp ? pcp_answers : natpmp_answers;
        result.result_code = pcp ? pcp_result : natpmp_result;
        result.internal_port = 3658;
        result.external_port = pcp ? pcp_port : natpmp_port;
        result.nonce[0] = 0x5A;
        return result;
    }
    void release(PortMapProtocol protocol, const pcp_natpmp::PortMapGateway&, std::uint32_t client,
                 const pcp_natpmp::PortMapResult& mapping) override {
        calls.push_back(std::string(name_of(protocol)) + " release " + std::to_string(client) + " " +
                        std::to_string(mapping.internal_port) + "->" + std::to_string(mapping.external_port) +
                        (mapping.nonce[0] == 0x5A ? " same nonce" : " other nonce"));
    }
};

constexpr std::uint32_t ip = 0xC0A84D0A;  // 192.168.77.10
const std::string ip_number = std::to_string(ip);
const std::string gw_number = std::to_string(0xC0A84D01u);

TEST(MappingFallback, TriesVersionTwoThenPcpThenNatPmp) {
    struct Case {
        const char* name;
        void (*set_up)(FakeNetwork&);
        FallbackWay way;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"version-2 gateway maps", [](FakeNetwork& n) { n.has_v2 = n.v2_add_works = true; }, FallbackWay::upnp_service,
         {"v2?", "v2 add 192.168.77.10 http://192.168.77.1:5000/ctl/IPConn"}},
        {"version-2 add fails, PCP maps",
         [](FakeNetwork& n) {
             n.has_v2 = true;
             n.pcp_answers = true;
         },
         FallbackWay::pcp,
         {"v2?", "v2 add 192.168.77.10 http://192.168.77.1:5000/ctl/IPConn", "gateway?",
          "pcp map " + ip_number + " via " + gw_number}},
        {"no UPnP gateway, PCP maps", [](FakeNetwork& n) { n.pcp_answers = true; }, FallbackWay::pcp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number}},
        {"PCP silent, NAT-PMP maps", [](FakeNetwork& n) { n.natpmp_answers = true; }, FallbackWay::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"PCP refuses, NAT-PMP maps",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             n.pcp_result = pcp_natpmp::pcp_no_resources;
         },
         FallbackWay::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"PCP assigns another port: released, then NAT-PMP",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             n.pcp_port = 40000;
         },
         FallbackWay::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "pcp release " + ip_number + " 3658->40000 same nonce", "natpmp map " + ip_number + " via " + gw_number}},
        {"both assign other ports: both released",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             n.pcp_port = 40000;
             n.natpmp_port = 40001;
         },
         FallbackWay::none,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "pcp release " + ip_number + " 3658->40000 same nonce", "natpmp map " + ip_number + " via " + gw_number,
          "natpmp release " + ip_number + " 3658->40001 same nonce"}},
        {"everything fails",
         [](FakeNetwork& n) {
             n.natpmp_answers = true;
             n.natpmp_result = pcp_natpmp::natpmp_network_failure;
         },
         FallbackWay::none,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"no default gateway: nothing more", [](FakeNetwork& n) { n.gateway = 0; }, FallbackWay::none,
         {"v2?", "gateway?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Attempt attempt(std::chrono::milliseconds(6000));
        FakeNetwork network;
        c.set_up(network);
        EXPECT_EQ(online::map_by_fallback(network, ip), c.way);
        EXPECT_EQ(network.calls, c.calls);
    }
}

// The UPnP step's service: the gateway search's when it found one, of either version; otherwise
// only a version-2 service of the description fetched last (its version 1 has failed already).
TEST(MappingFallback, TakesTheSearchedServiceElseTheLastVersionTwo) {
    using namespace upnp_fixtures;
    const std::string wanip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const std::string last_v1 = http_ok(gateway(service(wanip1, "/ctl/v1")));
    const std::string last_v2 = http_ok(gateway(service(wanip2, "/ctl/v2"), "",
                                                "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                                "urn:schemas-upnp-org:device:WANDevice:2",
                                                "urn:schemas-upnp-org:device:WANConnectionDevice:2"));
    const std::string television = http_ok(
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
        "urn:schemas-upnp-org:device:MediaRenderer:1</deviceType></device></root>");
    const std::string last_url = "http://192.168.77.1:5000/rootDesc.xml";
    upnp::WanService searched;
    searched.service_type = wanip1;
    searched.control_url = "http://192.168.77.1:5000/ctl/searched";
    searched.version = 1;
    const struct {
        const char* what;
        std::optional<upnp::WanService> searched;
        std::string last_description;
        std::string control_url;  // "" for none
    } cases[] = {
        {"searched version 1, last one a television", searched, television, "http://192.168.77.1:5000/ctl/searched"},
        {"searched version 1, last one version 2", searched, last_v2, "http://192.168.77.1:5000/ctl/searched"},
        {"nothing searched, last one version 2", std::nullopt, last_v2, "http://192.168.77.1:5000/ctl/v2"},
        {"nothing searched, last one version 1", std::nullopt, last_v1, ""},
        {"nothing searched, last one a television", std::nullopt, television, ""},
        {"nothing searched, nothing fetched", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        const std::optional<upnp::WanService> chosen =
            online::fallback_upnp_service(c.searched, c.last_description, last_url);
        EXPECT_EQ(chosen ? chosen->control_url : "", c.control_url) << c.what;
    }
}

TEST(MappingFallback, SharesWhatIsLeftOfTheAttempt) {
    net::Attempt attempt(std::chrono::milliseconds(1000));
    FakeNetwork network;
    network.map_takes = std::chrono::milliseconds(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(online::map_by_fallback(network, ip), FallbackWay::none);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(network.budgets.size(), 2u);
    // PCP gets at most half, NAT-PMP what is left; the whole ends with the attempt.
    EXPECT_LE(network.budgets[0], 500);
    EXPECT_GE(network.budgets[0], 400);
    EXPECT_LE(network.budgets[1], 500);
    EXPECT_LT(took, std::chrono::milliseconds(1400));
}

TEST(MappingFallback, DoesNothingOnceTheAttemptIsOver) {
    net::Attempt attempt(std::chrono::milliseconds(0));
    FakeNetwork network;
    network.pcp_answers = true;
    EXPECT_EQ(online::map_by_fallback(network, ip), FallbackWay::none);
    EXPECT_TRUE(network.calls.empty());
}

}  // namespace
