// The order of the fallback ways, what counts as a mapping, and the attempt's deadline, with a
// fake network that records what is asked of it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/attempt_deadline.h"
#include "online/mapping_fallback.h"
#include "online/upnp_mapping_client.h"
#include "upnp/descriptions.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"

namespace {

using online::FallbackWay;
using pcp_natpmp::PortMapProtocol;

// Any value other than pcp reads as "natpmp", which is enough for the two protocols the tests
// expect to see.
const char* name_of(PortMapProtocol protocol) { return protocol == PortMapProtocol::pcp ? "pcp" : "natpmp"; }

// Appends one string per call to calls, so a test can compare the whole sequence of requests
// exactly. The defaults are a gateway without a version-2 service that answers neither PCP nor
// NAT-PMP, so every way fails until a test switches one on.
struct FakeNetwork : online::FallbackNetwork {
    std::vector<std::string> calls;
    // The budget_ms of each map_udp call, in call order. They depend on the clock, so they are
    // kept out of calls, which is compared for equality.
    std::vector<int> budgets;
    bool has_v2 = false;
    bool v2_add_works = false;
    std::uint32_t gateway = 0xC0A84D01;
    // Per protocol: answered?, result, assigned port.
    bool pcp_answers = false, natpmp_answers = false;
    int pcp_result = 0, natpmp_result = 0;
    // Equal to the internal port that map_udp reports. Any other value turns an answered request
    // into a mapping that has to be given back.
    std::uint16_t pcp_port = 3658, natpmp_port = 3658;
    // The two protocols grant different times, and map_udp gives them different epochs, so a kept
    // mapping shows which protocol its figures came from.
    std::uint32_t pcp_lifetime = 7200, natpmp_lifetime = 3600;
    // Works only as a switch: any positive value makes map_udp sleep for the whole budget it was
    // given, not for this long.
    std::chrono::milliseconds map_takes{0};

    std::optional<upnp::WanService> version2_service() override {
        calls.push_back("v2?");
        if (!has_v2) return std::nullopt;
        upnp::WanService service;
        service.service_type = "urn:schemas-upnp-org:service:WANIPConnection:2";
        service.control_url = "http://192.168.77.1:5000/ctl/IPConn";
        service.version = 2;
        return service;
    }
    bool upnp_add(const upnp::WanService& service, const std::string& internal_client) override {
        // The control URL is logged too, so a test sees that the service found by version2_service
        // is the one the add is made on.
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
            // Returned as constructed, without the fake's answer flags, port or lifetime, so a
            // test with map_takes set gets no mapping from either protocol.
            return result;
        }
        result.answered = pcp ? pcp_answers : natpmp_answers;
        result.result_code = pcp ? pcp_result : natpmp_result;
        result.internal_port = 3658;
        result.external_port = pcp ? pcp_port : natpmp_port;
        result.lifetime = pcp ? pcp_lifetime : natpmp_lifetime;
        result.epoch = pcp ? 1234 : 5678;
        // Marks the result, so that release can tell whether it was handed back the mapping that
        // map_udp returned.
        result.nonce[0] = 0x5A;
        return result;
    }
    // Logs the ports and whether the nonce came back unchanged. A PCP gateway recognises the owner
    // of a mapping by its nonce, so a release with another one would leave the mapping open.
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

// Each case gets a new network and checks both the way returned and the complete call list. A
// request too many, a missing release or a changed order therefore fails even when the returned
// way is right.
TEST(MappingFallback, TriesVersionTwoThenPcpThenNatPmp) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing and change only
        // the network they are given.
        void (*set_up)(FakeNetwork&);
        FallbackWay way;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"version-2 gateway maps", [](FakeNetwork& n) { n.has_v2 = n.v2_add_works = true; }, FallbackWay::upnp_version2,
         {"v2?", "v2 add 192.168.77.10 http://192.168.77.1:5000/ctl/IPConn"}},
        {"version-2 add fails, PCP maps",
         [](FakeNetwork& n) {
             // v2_add_works stays false: the service is found but the add fails, and only then is
             // the default gateway asked for.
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
             // An answer with an error code carries no mapping, so no release is expected between
             // the PCP and the NAT-PMP request, although the port in the result is 3658.
             n.pcp_result = pcp_natpmp::pcp_no_resources;
         },
         FallbackWay::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"PCP assigns another port: released, then NAT-PMP",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             // The game needs 3658 outside as well as inside, so 3658->40000 does not count as a
             // mapping. It must be released before NAT-PMP is asked, or the gateway would keep a
             // useless entry.
             n.pcp_port = 40000;
         },
         FallbackWay::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "pcp release " + ip_number + " 3658->40000 same nonce", "natpmp map " + ip_number + " via " + gw_number}},
        {"both assign other ports: both released",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             n.pcp_port = 40000;
             // Differs from the PCP port, so the log shows that each protocol releases its own
             // mapping and not the other's.
             n.natpmp_port = 40001;
         },
         FallbackWay::none,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "pcp release " + ip_number + " 3658->40000 same nonce", "natpmp map " + ip_number + " via " + gw_number,
          "natpmp release " + ip_number + " 3658->40001 same nonce"}},
        {"PCP grants no time, NAT-PMP maps",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             // Result and port are both right here; the zero lifetime alone makes the answer
             // worthless. Nothing was opened, so a release would be one call too many.
             n.pcp_lifetime = 0;
         },
         FallbackWay::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"both grant no time: nothing mapped, nothing to release",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             n.pcp_lifetime = n.natpmp_lifetime = 0;
         },
         FallbackWay::none,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"everything fails",
         [](FakeNetwork& n) {
             n.natpmp_answers = true;
             // PCP stays silent and NAT-PMP answers with an error, so the last way fails by a
             // refusal and not by silence.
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
        // Not passed to map_by_fallback, which still keeps to its deadline, as the tests with a
        // short and a spent attempt show. It has to be created before the call and live until the
        // call returns.
        net::Attempt attempt(std::chrono::milliseconds(6000));
        FakeNetwork network;
        c.set_up(network);
        EXPECT_EQ(online::map_by_fallback(network, ip), c.way);
        EXPECT_EQ(network.calls, c.calls);
    }
}

// Checks the record filled in through the optional third argument, which has to hold what is
// needed later to renew or remove the mapping in the way that made it.
TEST(MappingFallback, SaysWhatToKeepForTheWayThatMapped) {
    struct Case {
        const char* name;
        void (*set_up)(FakeNetwork&);
        online::KeptWay way;
        // Both are expected to be zero for version 2, where the requested time is found in
        // lease_seconds instead.
        std::uint32_t lifetime, epoch;
    };
    const Case cases[] = {
        {"version 2", [](FakeNetwork& n) { n.has_v2 = n.v2_add_works = true; }, online::KeptWay::upnp, 0, 0},
        {"PCP", [](FakeNetwork& n) { n.pcp_answers = true; }, online::KeptWay::pcp, 7200, 1234},
        {"NAT-PMP", [](FakeNetwork& n) { n.natpmp_answers = true; }, online::KeptWay::natpmp, 3600, 5678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Attempt attempt(std::chrono::milliseconds(6000));
        FakeNetwork network;
        c.set_up(network);
        online::KeptMapping kept;
        // Without a mapping the fields of kept mean nothing, so the test stops here rather than
        // report a row of follow-up failures.
        ASSERT_NE(online::map_by_fallback(network, ip, &kept), FallbackWay::none);
        EXPECT_EQ(kept.way, c.way);
        EXPECT_EQ(kept.port, 3658);
        EXPECT_EQ(kept.protocol, "UDP");
        EXPECT_EQ(kept.internal_client, ip);
        EXPECT_EQ(kept.granted_lifetime, c.lifetime);
        EXPECT_EQ(kept.epoch, c.epoch);
        if (c.way == online::KeptWay::upnp) {
            EXPECT_EQ(kept.service.control_url, "http://192.168.77.1:5000/ctl/IPConn");
            EXPECT_EQ(kept.service.version, 2);
            EXPECT_EQ(kept.description, "VORSK");
            EXPECT_EQ(kept.lease_seconds, 86400u);
        } else {
            EXPECT_EQ(kept.gateway, 0xC0A84D01u);
            // The requested day is kept beside the granted time: PCP grants 7200 of the 86400
            // seconds asked for, NAT-PMP 3600.
            EXPECT_EQ(kept.requested_lifetime, 86400u);
            EXPECT_EQ(kept.nonce[0], 0x5A);
        }
    }
}

TEST(MappingFallback, KeepsTheServiceTheVersionOneClientAddedOn) {
    UPNPNAT client;
    const std::string body =
        upnp_fixtures::gateway(upnp_fixtures::service(upnp_fixtures::wanip1, "/ctl/IPConn"));
    // Feeds the client a ready-made HTTP answer, so no gateway is needed. The relative path
    // /ctl/IPConn is joined to the host and port of the description's URL to give the full control
    // URL checked below.
    ASSERT_TRUE(upnp::UpnpnatInspector::walk_description(client, "http://192.168.77.1:5000/rootDesc.xml",
                                                         upnp_fixtures::http_ok(body)));
    const auto kept = online::upnpnat_kept_mapping(client, "VORSK", "192.168.77.10", 3658, "UDP", 86400);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->way, online::KeptWay::upnp);
    EXPECT_EQ(kept->internal_client, ip);
    EXPECT_EQ(kept->service.service_type, upnp_fixtures::wanip1);
    EXPECT_EQ(kept->service.control_url, "http://192.168.77.1:5000/ctl/IPConn");
    EXPECT_EQ(kept->service.version, 1);
    EXPECT_EQ(kept->service.device, 0xC0A84D01u);
    EXPECT_EQ(kept->description, "VORSK");
    EXPECT_EQ(kept->lease_seconds, 86400u);

    // Nothing to keep without a service, or for a client that is not a dotted quad.
    UPNPNAT fresh;
    EXPECT_FALSE(online::upnpnat_kept_mapping(fresh, "VORSK", "192.168.77.10", 3658, "UDP", 86400).has_value());
    EXPECT_FALSE(online::upnpnat_kept_mapping(client, "VORSK", "host", 3658, "UDP", 86400).has_value());
}

TEST(MappingFallback, SharesWhatIsLeftOfTheAttempt) {
    net::Attempt attempt(std::chrono::milliseconds(1000));
    FakeNetwork network;
    // One millisecond only switches the silent gateway on; each exchange then lasts as long as its
    // budget.
    network.map_takes = std::chrono::milliseconds(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(online::map_by_fallback(network, ip), FallbackWay::none);
    const auto took = std::chrono::steady_clock::now() - start;
    // Both protocols must have been asked before the two budgets can be read by index.
    ASSERT_EQ(network.budgets.size(), 2u);
    // PCP gets at most half, NAT-PMP what is left; the whole ends with the attempt.
    EXPECT_LE(network.budgets[0], 500);
    // Half of 1000 ms is 500; the lower bound leaves 100 ms for a slow start and still catches a
    // PCP budget that is far too small.
    EXPECT_GE(network.budgets[0], 400);
    EXPECT_LE(network.budgets[1], 500);
    // Two exchanges of about 500 ms fill the attempt's second; the other 400 ms are slack for a
    // loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(1400));
}

TEST(MappingFallback, DoesNothingOnceTheAttemptIsOver) {
    net::Attempt attempt(std::chrono::milliseconds(0));
    FakeNetwork network;
    // PCP would map if it were asked, so the result none can only come from the spent attempt. The
    // empty call list shows that not even the version-2 search began.
    network.pcp_answers = true;
    EXPECT_EQ(online::map_by_fallback(network, ip), FallbackWay::none);
    EXPECT_TRUE(network.calls.empty());
}

}  // namespace
