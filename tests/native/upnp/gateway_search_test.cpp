// The search for the gateway by name on a LAN made for the run (lan_pair_run.sh): the gateway
// at 192.168.240.1 (the plan's default gateway), the other devices of a busy LAN at
// 192.168.240.2 answering every search at once and twice. The gateway is tried first and found
// among them, each description is fetched once, a LOCATION naming another host is not fetched,
// and the search ends with its attempt, or at once when it is stopped, whatever the LAN does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "busy_lan.h"
#include "descriptions.h"
#include "device_namespace.h"
#include "fake_router.h"
#include "net/attempt_deadline.h"
#include "upnp/gateway_search.h"

using test_peers::BusyLan;
using test_peers::FakeHttpServer;
using test_peers::FakeSsdpResponder;
using test_peers::HttpReply;
using namespace upnp_fixtures;

namespace {

constexpr std::uint32_t gateway_address = 0xC0A8F001;  // 192.168.240.1
constexpr std::uint32_t device_address = 0xC0A8F002;   // 192.168.240.2
constexpr std::uint32_t client_address = 0xC0A8F00A;  // 192.168.240.10

const std::string igd2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
const std::string wan2 = "urn:schemas-upnp-org:device:WANDevice:2";
const std::string wanconn2 = "urn:schemas-upnp-org:device:WANConnectionDevice:2";
const std::string wanip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";

upnp::GatewaySearchPlan lan_plan() {
    upnp::GatewaySearchPlan plan;
    plan.gateway = gateway_address;
    plan.multicast_interface = client_address;
    return plan;
}

using Clock = std::chrono::steady_clock;
long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// What a search answer must be to be fetched, and the order of those fetched: one table of
// answers in the order they arrive, from the gateway or another LAN host.
TEST(GatewayCandidates, KeepsEachLanAnswerOnceAndTheGatewaysFirst) {
    const std::uint32_t public_sender = 0x0B16212C;  // 11.22.33.44
    const struct {
        const char* what;
        std::string datagram;
        std::uint32_t sender;
        bool kept;
    } answers[] = {
        {"a television", test_peers::ssdp_answer("http://192.168.240.2:8080/tv.xml"), device_address, true},
        {"the television again", test_peers::ssdp_answer("http://192.168.240.2:8080/tv.xml"), device_address, false},
        {"the gateway's setup device", test_peers::ssdp_answer("http://192.168.240.1:49152/wps.xml"), gateway_address,
         true},
        {"a LOCATION naming another host", test_peers::ssdp_answer("http://192.168.240.1:5000/rootDesc.xml"),
         device_address, false},
        {"a public sender naming itself", test_peers::ssdp_answer("http://11.22.33.44:5000/rootDesc.xml"),
         public_sender, false},
        {"a host name", test_peers::ssdp_answer("http://router.lan:5000/rootDesc.xml"), gateway_address, false},
        {"a space in the URL", test_peers::ssdp_answer("http://192.168.240.1:5000/root Desc.xml"), gateway_address,
         false},
        {"not an answer", "NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.240.1:5000/x.xml\r\n\r\n", gateway_address,
         false},
        {"a printer", test_peers::ssdp_answer("http://192.168.240.2:631/printer.xml"), device_address, true},
        {"the gateway", test_peers::ssdp_answer("http://192.168.240.1:5000/rootDesc.xml"), gateway_address, true},
        {"the gateway again", test_peers::ssdp_answer("http://192.168.240.1:5000/rootDesc.xml"), gateway_address,
         false},
    };
    upnp::GatewayCandidates candidates(gateway_address);
    for (const auto& answer : answers) EXPECT_EQ(candidates.offer(answer.datagram, answer.sender), answer.kept) << answer.what;
    EXPECT_EQ(candidates.duplicates(), 2u);
    EXPECT_EQ(candidates.refused(), 5u);

    std::vector<std::string> order;
    while (std::optional<upnp::GatewayAnswer> next = candidates.next()) order.push_back(next->location);
    const std::vector<std::string> expected = {
        "http://192.168.240.1:49152/wps.xml", "http://192.168.240.1:5000/rootDesc.xml",
        "http://192.168.240.2:8080/tv.xml", "http://192.168.240.2:631/printer.xml"};
    EXPECT_EQ(order, expected);
}

TEST(GatewayCandidates, WithoutAGatewayKeepsArrivalOrder) {
    upnp::GatewayCandidates candidates(0);
    EXPECT_TRUE(candidates.offer(test_peers::ssdp_answer("http://192.168.240.2:1/a.xml"), device_address));
    EXPECT_TRUE(candidates.offer(test_peers::ssdp_answer("http://192.168.240.1:1/b.xml"), gateway_address));
    EXPECT_FALSE(candidates.gateway_waiting());
    EXPECT_EQ(candidates.next()->location, "http://192.168.240.2:1/a.xml");
    EXPECT_EQ(candidates.next()->location, "http://192.168.240.1:1/b.xml");
    EXPECT_FALSE(candidates.next());
}

// A gateway of each version, answering a little after six devices that answer everything at once
// and twice (the router's own setup device among them, on the gateway's address).
TEST(GatewaySearch, FindsTheGatewayAmongABusyLan) {
    ASSERT_NE(std::getenv("LAN_DEVICE_NS"), nullptr) << "run through test_peers/router/lan_pair_run.sh";
    const struct {
        const char* what;
        std::string description;
        int version;
        std::string service_type;
    } gateways[] = {
        {"version 1", gateway(service(wanip1, "/ctl/IPConn")), 1, wanip1},
        {"version 2 only", gateway(service(wanip2, "/ctl/IPConn"), "", igd2, wan2, wanconn2), 2, wanip2},
    };
    for (const auto& g : gateways) {
        SCOPED_TRACE(g.what);
        std::unique_ptr<FakeHttpServer> router;
        std::unique_ptr<FakeSsdpResponder> router_ssdp;
        std::unique_ptr<BusyLan> lan;
        {
            InDeviceNamespace in_device;
            ASSERT_TRUE(in_device.entered());
            router = std::make_unique<FakeHttpServer>(HttpReply{http_ok(g.description)}, gateway_address);
            router_ssdp = std::make_unique<FakeSsdpResponder>(
                std::vector<FakeSsdpResponder::Answer>{
                    {test_peers::ssdp_answer(router->url("/rootDesc.xml")), std::chrono::milliseconds(30)}},
                gateway_address);
            lan = std::make_unique<BusyLan>(
                test_peers::busy_lan_devices(std::vector<std::uint32_t>(5, device_address), gateway_address),
                gateway_address);
        }
        ASSERT_TRUE(router_ssdp->ready());
        ASSERT_TRUE(lan->ready());

        net::Attempt attempt{std::chrono::milliseconds(6000)};
        const std::atomic<bool> stop{false};
        const upnp::GatewaySearchOutcome outcome = upnp::search_gateway(lan_plan(), stop);
        ASSERT_TRUE(outcome.service) << outcome.tried.size() << " descriptions tried, " << outcome.answers << " answers";
        EXPECT_EQ(outcome.service->version, g.version);
        EXPECT_EQ(outcome.service->service_type, g.service_type);
        EXPECT_EQ(outcome.service->control_url, router->url("/ctl/IPConn"));
        EXPECT_EQ(outcome.describe_url, router->url("/rootDesc.xml"));
        EXPECT_GT(lan->searches(), 0u);
        // Every device answered every search twice: each LOCATION was still fetched once at most.
        EXPECT_GT(outcome.duplicates, 0u);
        std::vector<std::string> tried = outcome.tried;
        std::sort(tried.begin(), tried.end());
        EXPECT_EQ(std::adjacent_find(tried.begin(), tried.end()), tried.end());
        // The gateway's answers came first: its setup device and itself, none of the others.
        EXPECT_LE(outcome.tried.size(), 2u);
        for (const std::string& url : outcome.tried) EXPECT_EQ(url.rfind("http://192.168.240.1:", 0), 0u) << url;
        EXPECT_EQ(router->connections(), 1);
        EXPECT_LE(lan->description_requests(), 1);  // the setup device's, at most
        std::printf("[ figures  ] %s: found after %lld ms, %zu answers, %zu duplicates, %zu descriptions fetched\n",
                    g.what, static_cast<long long>(attempt.elapsed().count()), outcome.answers, outcome.duplicates,
                    outcome.tried.size());
    }
}

// With no gateway answer, the others are tried in turn: a LOCATION naming another host is never
// fetched, and the LAN's own devices are.
TEST(GatewaySearch, RefusesALocationNamingAnotherHost) {
    ASSERT_NE(std::getenv("LAN_DEVICE_NS"), nullptr) << "run through test_peers/router/lan_pair_run.sh";
    std::unique_ptr<FakeHttpServer> trap;
    std::unique_ptr<FakeSsdpResponder> liar;
    std::unique_ptr<BusyLan> lan;
    {
        InDeviceNamespace in_device;
        ASSERT_TRUE(in_device.entered());
        // A working gateway description on .2, named in an answer sent from .1.
        trap = std::make_unique<FakeHttpServer>(HttpReply{http_ok(gateway(service(wanip1, "/ctl/IPConn")))},
                                                device_address);
        liar = std::make_unique<FakeSsdpResponder>(
            std::vector<FakeSsdpResponder::Answer>{{test_peers::ssdp_answer(trap->url("/rootDesc.xml"))}},
            gateway_address);
        lan = std::make_unique<BusyLan>(
            test_peers::busy_lan_devices(std::vector<std::uint32_t>(5, device_address), gateway_address),
            gateway_address, 1);
    }
    ASSERT_TRUE(liar->ready());
    ASSERT_TRUE(lan->ready());

    net::Attempt attempt{std::chrono::milliseconds(4000)};
    const std::atomic<bool> stop{false};
    const upnp::GatewaySearchOutcome outcome = upnp::search_gateway(lan_plan(), stop);
    EXPECT_FALSE(outcome.service);
    EXPECT_GT(outcome.refused, 0u);
    EXPECT_EQ(trap->connections(), 0);
    // The six devices' descriptions were all fetched (none is a gateway), once each.
    EXPECT_EQ(outcome.tried.size(), lan->size());
    EXPECT_EQ(lan->description_requests(), static_cast<int>(lan->size()));
}

// The search thread: it ends with the starter's attempt when nothing answers, and at once when the
// client goes while it waits on a device that never answers.
TEST(GatewaySearch, ThreadEndsWithTheAttemptOrWhenStopped) {
    ASSERT_NE(std::getenv("LAN_DEVICE_NS"), nullptr) << "run through test_peers/router/lan_pair_run.sh";
    {
        net::Attempt attempt{std::chrono::milliseconds(1000)};
        const Clock::time_point start = Clock::now();
        upnp::GatewaySearch search(lan_plan());
        const upnp::GatewaySearchOutcome outcome = search.finish(60000);
        const long long took_ms = ms_since(start);
        EXPECT_FALSE(outcome.service);
        EXPECT_EQ(outcome.answers, 0u);
        // A generous bound that only a hang exceeds.
        EXPECT_LT(took_ms, 3000);
        std::printf("[ figures  ] nothing answers: the search thread ended after %lld ms of a 1000 ms attempt\n", took_ms);
    }
    std::unique_ptr<FakeHttpServer> silent;
    std::unique_ptr<FakeSsdpResponder> device;
    {
        InDeviceNamespace in_device;
        ASSERT_TRUE(in_device.entered());
        HttpReply never;
        never.mode = test_peers::ReplyMode::silent;
        silent = std::make_unique<FakeHttpServer>(never, gateway_address);
        device = std::make_unique<FakeSsdpResponder>(
            std::vector<FakeSsdpResponder::Answer>{{test_peers::ssdp_answer(silent->url("/rootDesc.xml"))}},
            gateway_address);
    }
    ASSERT_TRUE(device->ready());
    net::Attempt attempt{std::chrono::milliseconds(6000)};
    Clock::time_point stopped;
    {
        upnp::GatewaySearch search(lan_plan());
        for (int n = 0; n < 200 && silent->requests().empty(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(silent->requests().size(), 1u);  // waiting on the description now
        stopped = Clock::now();
    }
    const long long join_ms = ms_since(stopped);
    // The silent device would hold a plain read for its 3 s of silence; the stop ends it within a slice.
    EXPECT_LT(join_ms, 1000);
    std::printf("[ figures  ] stopped while a device stays silent: joined in %lld ms\n", join_ms);
}
