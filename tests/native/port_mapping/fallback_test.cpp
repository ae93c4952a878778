// The order of the fallback ways, what counts as a mapping, and the attempt's deadline, with a
// fake network that records what is asked of it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "port_mapping/fallback.h"
#include "net/attempt_deadline.h"
#include "port_mapping/keeper.h"
#include "upnp/descriptions.h"

namespace {

using port_mapping::Way;
using pcp_natpmp::PortMapProtocol;

// Gives the short names that start the log entries; every protocol other than pcp is written as
// natpmp.
const char* name_of(PortMapProtocol protocol) { return protocol == PortMapProtocol::pcp ? "pcp" : "natpmp"; }

// The parts of a request that differ from the game port's first request, for the call log.
std::string unusual(std::uint16_t port, std::uint32_t lease, const char* description) {
    // The usual port, lease and description add nothing, so a plain first request stays short in
    // the expected lists. Port 9901 with lease 0 and the probe's description gives ` port 9901
    // lease 0 "VORSK probe"`, with a leading space that joins it to the call before.
    std::string text;
    if (port != 3658) text += " port " + std::to_string(port);
    if (lease != 86400) text += " lease " + std::to_string(lease);
    if (std::string(description) != "VORSK") text += " \"" + std::string(description) + "\"";
    return text;
}

// By default nothing maps: there is no version-2 service and both protocols stay silent, though a
// gateway address exists. A case switches on just what it needs, and the log then shows which ways
// were tried and in what order.
struct FakeNetwork : port_mapping::FallbackNetwork {
    std::vector<std::string> calls;
    std::vector<int> budgets;
    bool has_v2 = false;
    bool v2_add_works = false;
    bool v2_permanent_works = false;  // accepts lease 0 only
    int v2_fault = 0;                 // the UPnP fault of a refusal (0: HTTP 500 without one)
    std::uint32_t gateway = 0xC0A84D01;
    // Per protocol: answered?, result, assigned port.
    bool pcp_answers = false, natpmp_answers = false;
    int pcp_result = 0, natpmp_result = 0;
    std::uint16_t pcp_port = 3658, natpmp_port = 3658;
    std::uint32_t pcp_lifetime = 7200, natpmp_lifetime = 3600;
    // Works as a switch: any value above zero makes map_udp sleep, and the length of the sleep is
    // the budget it was given.
    std::chrono::milliseconds map_takes{0};
    pcp_natpmp::PortMapServer server = pcp_natpmp::PortMapServer::unknown;  // what the probe learnt

    std::optional<upnp::WanService> fallback_service() override {
        // Logged before the answer is known, so the question appears even when there is no
        // service.
        calls.push_back("v2?");
        if (!has_v2) return std::nullopt;
        upnp::WanService service;
        service.service_type = "urn:schemas-upnp-org:service:WANIPConnection:2";
        service.control_url = "http://192.168.77.1:5000/ctl/IPConn";
        service.version = 2;
        return service;
    }
    upnp::SoapOutcome upnp_add(const upnp::WanService& service, const std::string& internal_client, std::uint16_t port,
                               const char* description, std::uint32_t lease) override {
        calls.push_back("v2 add " + internal_client + " " + service.control_url + unusual(port, lease, description));
        upnp::SoapOutcome outcome;
        outcome.answered = true;
        // With v2_permanent_works alone, a lease of 86400 is refused with HTTP 500 and v2_fault,
        // while a lease of 0 gets 200. With v2_add_works the lease does not matter.
        const bool works = v2_add_works || (v2_permanent_works && lease == 0);
        outcome.http_status = works ? 200 : 500;
        outcome.error_code = works ? 0 : v2_fault;
        return outcome;
    }
    std::uint32_t default_gateway() override {
        calls.push_back("gateway?");
        return gateway;
    }
    pcp_natpmp::PortMapResult map_udp(PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& at,
                                std::uint32_t client, std::uint16_t port) override {
        // Addresses are written as decimal numbers, and the port only when it is not 3658, so the
        // expected lists use ip_number and gw_number.
        calls.push_back(std::string(name_of(protocol)) + " map " + std::to_string(client) + " via " +
                        std::to_string(at.address) + (port != 3658 ? " port " + std::to_string(port) : ""));
        // One budget per map call in call order, the silent ones included, so budgets[0] belongs
        // to the first protocol asked.
        budgets.push_back(at.budget_ms);
        pcp_natpmp::PortMapResult result;
        const bool pcp = protocol == PortMapProtocol::pcp;
        // This way costs real time. A server that is merely switched off by pcp_answers or
        // natpmp_answers returns at once, which keeps the other tests quick.
        if (map_takes.count() > 0) {
            // A silent gateway: the exchange ends with its budget.
            std::this_thread::sleep_for(std::chrono::milliseconds(at.budget_ms));
            return result;
        }
        // The fields below are filled in even when this is false. A silent PCP server therefore
        // still carries result 0, port 3658 and lifetime 7200, and the fallback must look at
        // answered first to pass it over.
        result.answered = pcp ? pcp_answers : natpmp_answers;
        result.result_code = pcp ? pcp_result : natpmp_result;
        result.internal_port = port;
        // Only the game port can be given another external port; any other port, such as the
        // probe's 9901, is granted as asked.
        result.external_port = port == 3658 ? (pcp ? pcp_port : natpmp_port) : port;
        result.lifetime = pcp ? pcp_lifetime : natpmp_lifetime;
        // Different for the two protocols, so a report that mixes up their answers is noticed.
        result.epoch = pcp ? 1234 : 5678;
        // A mark in the first byte, by which release() and the report checks recognise the nonce
        // of this answer.
        result.nonce[0] = 0x5A;
        return result;
    }
    pcp_natpmp::PortMapServer port_map_server() override { return server; }
    void release(PortMapProtocol protocol, const pcp_natpmp::PortMapGateway&, std::uint32_t client,
                 const pcp_natpmp::PortMapResult& mapping) override {
        // Records both ports and whether the nonce came back: the release has to name the very
        // mapping that was granted, as in 3658->40000 with the same nonce.
        calls.push_back(std::string(name_of(protocol)) + " release " + std::to_string(client) + " " +
                        std::to_string(mapping.internal_port) + "->" + std::to_string(mapping.external_port) +
                        (mapping.nonce[0] == 0x5A ? " same nonce" : " other nonce"));
    }
};

constexpr std::uint32_t ip = 0xC0A84D0A;  // 192.168.77.10
const std::string ip_number = std::to_string(ip);
// Decimal text of the fake's default gateway, spelled out a second time; it must change together
// with FakeNetwork::gateway.
const std::string gw_number = std::to_string(0xC0A84D01u);

TEST(MappingFallback, TriesVersionTwoThenPcpThenNatPmp) {
    struct Case {
        const char* name;
        void (*set_up)(FakeNetwork&);
        std::optional<Way> way;
        std::vector<std::string> calls;
    };
    // Each list is the complete log, so it also proves what was not asked. "gateway?" appears only
    // when version 2 has not mapped, and "natpmp map" only when PCP has not.
    const std::vector<Case> cases = {
        {"version-2 gateway maps", [](FakeNetwork& n) { n.has_v2 = n.v2_add_works = true; }, Way::upnp_v2,
         {"v2?", "v2 add 192.168.77.10 http://192.168.77.1:5000/ctl/IPConn"}},
        {"version-2 add fails, PCP maps",
         [](FakeNetwork& n) {
             // The add is left failing with v2_fault at 0, an HTTP 500 without a fault, so no
             // second add with lease 0 comes before the gateway question.
             n.has_v2 = true;
             n.pcp_answers = true;
         },
         Way::pcp,
         {"v2?", "v2 add 192.168.77.10 http://192.168.77.1:5000/ctl/IPConn", "gateway?",
          "pcp map " + ip_number + " via " + gw_number}},
        {"no UPnP gateway, PCP maps", [](FakeNetwork& n) { n.pcp_answers = true; }, Way::pcp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number}},
        {"PCP silent, NAT-PMP maps", [](FakeNetwork& n) { n.natpmp_answers = true; }, Way::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"PCP refuses, NAT-PMP maps",
         [](FakeNetwork& n) {
             // Both servers answer, so PCP's refusal is the one reason for going on to NAT-PMP.
             n.pcp_answers = n.natpmp_answers = true;
             n.pcp_result = pcp_natpmp::pcp_no_resources;
         },
         Way::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"PCP assigns another port: released, then NAT-PMP",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             // An answer with result 0 is still no success if the outside port is not 3658. The
             // mapping does exist on the gateway, though, so it is given back before NAT-PMP is
             // asked.
             n.pcp_port = 40000;
         },
         Way::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "pcp release " + ip_number + " 3658->40000 same nonce", "natpmp map " + ip_number + " via " + gw_number}},
        {"both assign other ports: both released",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             n.pcp_port = 40000;
             // Two different wrong ports let the log show that each release names its own
             // protocol's mapping, and the result is then empty.
             n.natpmp_port = 40001;
         },
         std::nullopt,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "pcp release " + ip_number + " 3658->40000 same nonce", "natpmp map " + ip_number + " via " + gw_number,
          "natpmp release " + ip_number + " 3658->40001 same nonce"}},
        {"PCP grants no time, NAT-PMP maps",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             // A granted lifetime of 0 means that no mapping exists, so the fallback moves on, and
             // the expected calls have no release.
             n.pcp_lifetime = 0;
         },
         Way::natpmp,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"both grant no time: nothing mapped, nothing to release",
         [](FakeNetwork& n) {
             n.pcp_answers = n.natpmp_answers = true;
             // Ports and result codes are good for both here, so the lifetime alone decides that
             // nothing was mapped.
             n.pcp_lifetime = n.natpmp_lifetime = 0;
         },
         std::nullopt,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"everything fails",
         [](FakeNetwork& n) {
             // The two failures differ: PCP does not answer at all, while NAT-PMP answers with an
             // error code.
             n.natpmp_answers = true;
             n.natpmp_result = pcp_natpmp::natpmp_network_failure;
         },
         std::nullopt,
         {"v2?", "gateway?", "pcp map " + ip_number + " via " + gw_number,
          "natpmp map " + ip_number + " via " + gw_number}},
        {"no default gateway: nothing more", [](FakeNetwork& n) { n.gateway = 0; }, std::nullopt,
         {"v2?", "gateway?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not passed to the fallback, which still keeps to its time limit, so the object has to be
        // alive during the call. Six seconds is ample here, as this fake does not sleep.
        net::Attempt attempt(std::chrono::milliseconds(6000));
        FakeNetwork network;
        c.set_up(network);
        EXPECT_EQ(port_mapping::map_by_fallback(network, ip), c.way);
        // Compared as a whole, so a call too many or in the wrong place fails just like a missing
        // one.
        EXPECT_EQ(network.calls, c.calls);
    }
}

// The UPnP step's service: the gateway search's when it found one, of either version; otherwise
// only a version-2 service of the description fetched last (its version 1 has failed already).
TEST(MappingFallback, TakesTheSearchedServiceElseTheLastVersionTwo) {
    using namespace upnp_fixtures;
    const std::string wanip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const std::string last_v1 = http_ok(gateway(service(wanip1, "/ctl/v1")));
    // The device types are version 2 as well as the service, so the description is a version-2
    // gateway throughout.
    const std::string last_v2 = http_ok(gateway(service(wanip2, "/ctl/v2"), "",
                                                "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                                "urn:schemas-upnp-org:device:WANDevice:2",
                                                "urn:schemas-upnp-org:device:WANConnectionDevice:2"));
    // A well-formed description of a device without any WAN service: it stands for the case where
    // the last answer came from something that is not a gateway.
    const std::string television = http_ok(
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
        "urn:schemas-upnp-org:device:MediaRenderer:1</deviceType></device></root>");
    const std::string last_url = "http://192.168.77.1:5000/rootDesc.xml";
    upnp::WanService searched;
    searched.service_type = wanip1;
    // A path that neither description contains, so the chosen URL alone tells where the service
    // came from.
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
            port_mapping::fallback_upnp_service(c.searched, c.last_description, last_url);
        // An empty choice is compared as an empty string, so the rows without a service need no
        // separate check.
        EXPECT_EQ(chosen ? chosen->control_url : "", c.control_url) << c.what;
    }
}

// Of a silent gateway not heard from, PCP gets at most half and NAT-PMP what is left; a server
// known to speak PCP gets it all for PCP, one known to speak only NAT-PMP all for NAT-PMP. The
// whole ends with the attempt.
TEST(MappingFallback, SharesWhatIsLeftOfTheAttempt) {
    using pcp_natpmp::PortMapServer;
    struct Case {
        const char* name;
        PortMapServer server;
        std::vector<std::string> asked;  // the protocols asked, in order
        int first_min_ms, first_max_ms;  // the first one's budget
    };
    // Of 1000 ms an unknown server's first protocol gets half, at most 500, and a known one up to
    // the full 1000. The lower limits leave 100 ms for time that passes before the budget is
    // worked out.
    const Case cases[] = {
        {"not heard from", PortMapServer::unknown, {"pcp", "natpmp"}, 400, 500},
        {"speaks PCP", PortMapServer::pcp, {"pcp"}, 900, 1000},
        {"speaks only NAT-PMP", PortMapServer::natpmp_only, {"natpmp"}, 900, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Attempt attempt(std::chrono::milliseconds(1000));
        FakeNetwork network;
        // Any positive value will do: it makes each exchange last as long as its budget, so the
        // budgets have to add up to the attempt.
        network.map_takes = std::chrono::milliseconds(1);
        network.server = c.server;
        // The steady clock is not moved by changes of the system time, which would spoil the
        // measurement.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port_mapping::map_by_fallback(network, ip), std::nullopt);
        const auto took = std::chrono::steady_clock::now() - start;
        std::vector<std::string> asked;
        // Keeps the map calls and cuts each down to its first word, the protocol; "v2?" and
        // "gateway?" do not contain " map " and drop out.
        for (const std::string& call : network.calls)
            if (call.find(" map ") != std::string::npos) asked.push_back(call.substr(0, call.find(' ')));
        EXPECT_EQ(asked, c.asked);
        // Fatal on failure, because the checks below index into the list of budgets.
        ASSERT_EQ(network.budgets.size(), c.asked.size());
        EXPECT_GE(network.budgets[0], c.first_min_ms);
        EXPECT_LE(network.budgets[0], c.first_max_ms);
        // The first protocol has used up half of at most 1000 ms, so no more than 500 can be left
        // for the second.
        if (network.budgets.size() > 1) EXPECT_LE(network.budgets[1], 500);
        // The attempt's 1000 ms plus 400 ms of slack for sleeps that run over; two full budgets
        // one after the other would take 2000 ms and fail.
        EXPECT_LT(took, std::chrono::milliseconds(1400));
    }
}

TEST(MappingFallback, DoesNothingOnceTheAttemptIsOver) {
    // A length of zero means that the attempt has ended before the fallback is called.
    net::Attempt attempt(std::chrono::milliseconds(0));
    FakeNetwork network;
    // PCP would map if it were asked, so the empty result comes from the deadline and not from a
    // lack of servers; even "v2?" must be missing.
    network.pcp_answers = true;
    EXPECT_EQ(port_mapping::map_by_fallback(network, ip), std::nullopt);
    EXPECT_TRUE(network.calls.empty());
}

TEST(MappingFallback, AsksTheVersionTwoServiceAgainWithLeaseZeroOnlyAfter725Or402) {
    const std::string v2_add = "v2 add 192.168.77.10 http://192.168.77.1:5000/ctl/IPConn";
    struct Case {
        int fault;
        bool retried;
    };
    // 0 stands for an HTTP 500 without a fault in it, which must not lead to a second try either.
    const Case cases[] = {{725, true}, {402, true}, {718, false}, {606, false}, {501, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("fault " + std::to_string(c.fault));
        net::Attempt attempt(std::chrono::milliseconds(6000));
        FakeNetwork network;
        // The service would accept lease 0 in every row, so whether it is asked again depends on
        // the fault alone.
        network.has_v2 = network.v2_permanent_works = true;
        network.v2_fault = c.fault;
        // Ends the fallback at the gateway question, which keeps PCP and NAT-PMP out of the log
        // and the report.
        network.gateway = 0;
        port_mapping::MappingReport report;
        const std::optional<Way> way = port_mapping::map_by_fallback(network, ip, port_mapping::MappingOptions{}, report);
        std::vector<std::string> calls = {"v2?", v2_add};
        // After a successful second add there is no gateway question, so the two outcomes differ
        // in the third call.
        if (c.retried) calls.push_back(v2_add + " lease 0");
        else calls.push_back("gateway?");
        EXPECT_EQ(network.calls, calls);
        EXPECT_EQ(way, c.retried ? std::optional<Way>(Way::upnp_v2) : std::nullopt);
        // Each add has its own step in the report, a refused one included, while a gateway that
        // was not found adds none: 2 steps with the retry, 1 without.
        ASSERT_EQ(report.steps.size(), c.retried ? 2u : 1u);
        // The first step keeps the fault and the lease of the refused request, even when the
        // second add then succeeds.
        EXPECT_EQ(report.steps[0].upnp_fault, c.fault);
        EXPECT_EQ(report.steps[0].lease_asked, 86400u);
        EXPECT_FALSE(report.steps[0].mapped);
        if (c.retried) {
            EXPECT_EQ(report.steps[1].way, Way::upnp_v2);
            EXPECT_EQ(report.steps[1].lease_asked, 0u);
            ASSERT_NE(report.mapped_port(3658), nullptr);
            // The lease that was granted is reported, 0, and not the 86400 that was asked for
            // first.
            EXPECT_EQ(report.mapped_port(3658)->lifetime, 0u);
        } else {
            EXPECT_FALSE(report.game_port_mapped());
        }
    }
}

// The probe port follows the game port the same way, after it, and the report lists both with
// what renewing them needs.
TEST(MappingFallback, ForwardsTheProbePortTheWayThatMappedTheGamePort) {
    const std::string v2_add = "v2 add 192.168.77.10 http://192.168.77.1:5000/ctl/IPConn";
    const std::string pcp_map = "pcp map " + ip_number + " via " + gw_number;
    const std::string natpmp_map = "natpmp map " + ip_number + " via " + gw_number;
    struct Case {
        const char* name;
        void (*set_up)(FakeNetwork&);
        Way way;
        std::uint32_t upnp_lease;       // the lease UPnP granted (UPnP ways only)
        std::vector<std::string> tail;  // the calls from the one that mapped 3658 on
    };
    const std::vector<Case> cases = {
        {"version 2", [](FakeNetwork& n) { n.has_v2 = n.v2_add_works = true; }, Way::upnp_v2, 86400,
         {v2_add, v2_add + " port 9901 \"VORSK probe\""}},
        {"version 2, permanent leases only",
         [](FakeNetwork& n) {
             n.has_v2 = n.v2_permanent_works = true;
             // The probe's add goes out with lease 0 straight away: what the game port's refusal
             // taught is used again, and 86400 is not tried a second time.
             n.v2_fault = 725;
         },
         Way::upnp_v2, 0,
         {v2_add, v2_add + " lease 0", v2_add + " port 9901 lease 0 \"VORSK probe\""}},
        {"PCP", [](FakeNetwork& n) { n.pcp_answers = true; }, Way::pcp, 0, {pcp_map, pcp_map + " port 9901"}},
        {"NAT-PMP", [](FakeNetwork& n) { n.natpmp_answers = true; }, Way::natpmp, 0,
         {pcp_map, natpmp_map, natpmp_map + " port 9901"}},
    };
    for (const Case& c : cases) {
        for (bool probe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (probe ? ", probe port wanted" : ", game port only"));
            net::Attempt attempt(std::chrono::milliseconds(6000));
            FakeNetwork network;
            c.set_up(network);
            port_mapping::MappingOptions options;
            options.probe_port = probe;
            port_mapping::MappingReport report;
            port_mapping::map_by_fallback(network, ip, options, report);
            std::vector<std::string> tail = c.tail;
            // The last expected call is the probe port's, so it is dropped when no probe port is
            // wanted; the calls before it must stay the same.
            if (!probe) tail.pop_back();
            // Fatal on failure, because the next check steps back from the end of the log by this
            // many entries.
            ASSERT_GE(network.calls.size(), tail.size());
            // Compares the end of the log only. For PCP with the probe port the log is "v2?",
            // "gateway?" and two map calls, and the last two are compared.
            EXPECT_EQ(std::vector<std::string>(network.calls.end() - static_cast<long>(tail.size()), network.calls.end()),
                      tail);
            ASSERT_EQ(report.mapped.size(), probe ? 2u : 1u);
            // Both ports must carry the full data, since each mapping is renewed on its own.
            for (const port_mapping::MappedPort& mapped : report.mapped) {
                EXPECT_EQ(mapped.way, c.way);
                // A UPnP mapping is renewed through its service, the others through the gateway's
                // address with epoch and nonce, so each kind has its own fields to check.
                if (port_mapping::is_upnp_way(c.way)) {
                    ASSERT_TRUE(mapped.service.has_value());
                    EXPECT_EQ(mapped.service->control_url, "http://192.168.77.1:5000/ctl/IPConn");
                    EXPECT_EQ(mapped.service->service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
                    EXPECT_EQ(mapped.lifetime, c.upnp_lease);
                } else {
                    EXPECT_EQ(mapped.gateway, 0xC0A84D01u);
                    const bool pcp = c.way == Way::pcp;
                    EXPECT_EQ(mapped.lifetime, pcp ? 7200u : 3600u);  // as each fake server grants
                    EXPECT_EQ(mapped.epoch, pcp ? 1234u : 5678u);
                    EXPECT_EQ(mapped.nonce[0], 0x5A);
                }
            }
            // The order is part of the rule: the game port comes first, and the probe port is
            // added only after it has been mapped.
            EXPECT_EQ(report.mapped[0].port, 3658);
            EXPECT_EQ(report.mapped[0].description, "VORSK");
            if (probe) {
                EXPECT_EQ(report.mapped[1].port, 9901);
                EXPECT_EQ(report.mapped[1].description, "VORSK probe");
            }
        }
    }
}

// What the keeper is given for each way the fallback mapped: enough to renew or check it.
TEST(MappingFallback, SaysWhatToKeepForTheWayThatMapped) {
    struct Case {
        const char* name;
        void (*set_up)(FakeNetwork&);
        Way way;
        // The epoch belongs to PCP and NAT-PMP; for the UPnP row it is expected to stay 0.
        std::uint32_t lifetime, epoch;
    };
    const Case cases[] = {
        {"version 2", [](FakeNetwork& n) { n.has_v2 = n.v2_add_works = true; }, Way::upnp_v2, 86400, 0},
        {"PCP", [](FakeNetwork& n) { n.pcp_answers = true; }, Way::pcp, 7200, 1234},
        {"NAT-PMP", [](FakeNetwork& n) { n.natpmp_answers = true; }, Way::natpmp, 3600, 5678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Attempt attempt(std::chrono::milliseconds(6000));
        FakeNetwork network;
        c.set_up(network);
        port_mapping::MappingReport report;
        // Filled in by the test itself, with the same address that is expected below as the
        // internal client.
        report.local_address = ip;
        // Fatal on failure, since without a mapping there would be nothing to keep and the checks
        // below would have no subject.
        ASSERT_NE(port_mapping::map_by_fallback(network, ip, port_mapping::MappingOptions{}, report), std::nullopt);
        const std::vector<port_mapping::MappedPort> kept = port_mapping::kept_mappings(report);
        // The default options ask for no probe port, so the game port is the only mapping to keep.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].way, c.way);
        EXPECT_EQ(kept[0].port, 3658);
        EXPECT_EQ(kept[0].protocol, "UDP");
        EXPECT_EQ(kept[0].internal_client, ip);
        // This is the time the server granted, for PCP 7200, which is kept apart from the 86400
        // that was asked for.
        EXPECT_EQ(kept[0].lifetime, c.lifetime);
        EXPECT_EQ(kept[0].epoch, c.epoch);
        if (port_mapping::is_upnp_way(c.way)) {
            ASSERT_TRUE(kept[0].service.has_value());
            EXPECT_EQ(kept[0].service->control_url, "http://192.168.77.1:5000/ctl/IPConn");
            EXPECT_EQ(kept[0].description, "VORSK");
        } else {
            EXPECT_EQ(kept[0].gateway, 0xC0A84D01u);
            // The wish is kept next to the grant, so that a renewal can ask for the full time
            // again instead of the shorter one it was given.
            EXPECT_EQ(kept[0].requested_lifetime, 86400u);
            // The nonce must survive the step from report to keeper, because a PCP server ties a
            // mapping to the nonce it was made with.
            EXPECT_EQ(kept[0].nonce[0], 0x5A);
        }
    }
}

}  // namespace
