// UPNPNAT::discovery against a fake SSDP responder, and whole mapping attempts against every
// fake router behaviour. Runs only inside a private network namespace (netns_run.sh), where
// 239.0.0.0/8 is routed to loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/plugin_state.h"
#include "descriptions.h"
#include "fake_router.h"
#include "hostile_routers.h"
#include "online/local_address_trigger.h"
#include "port_mapping/upnpnat_gateway_client.h"
#include "upnp/attempt_trace.h"
#include "upnp/http_exchange.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"

using test_peers::FakeHttpServer;
using test_peers::FakeSsdpResponder;
using test_peers::HttpReply;
using upnp::UpnpnatInspector;
using namespace upnp_fixtures;
using std::chrono::milliseconds;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char search_request[] =
    "M-SEARCH * HTTP/1.1\r\nST:UPnP:rootdevice\r\nMX: 3\r\nMan:\"ssdp:discover\"\r\nHOST: 239.255.255.250:1900\r\n\r\n";

}  // namespace

TEST(Discovery, FindsTheGatewayAtOnceAndSendsTheExactSearch) {
    FakeHttpServer router(HttpReply{http_ok(gateway(service(wanip1, "/ctl/IPConn")))});
    FakeSsdpResponder ssdp({{test_peers::ssdp_answer(router.url("/rootDesc.xml"))}});
    ASSERT_TRUE(ssdp.ready());
    UPNPNAT client;
    ASSERT_TRUE(client.init(3, 10));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.discovery()) << client.get_last_error();
    EXPECT_LT(seconds_since(start), 0.5);  // the answer is taken when it comes, not after a sleep
    EXPECT_EQ(UpnpnatInspector::status(client), upnp::gateway_found);
    EXPECT_EQ(UpnpnatInspector::describe_url(client), router.url("/rootDesc.xml"));
    EXPECT_EQ(UpnpnatInspector::control_url(client), router.url("/ctl/IPConn"));
    EXPECT_EQ(UpnpnatInspector::service_type(client), wanip1);
    // The exact search, then the same with the target in lower case for case-exact routers.
    const auto searches = ssdp.searches(2, milliseconds(2000));
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0], std::string(search_request));
    EXPECT_EQ(searches[0].size(), 99u);
    std::string lower_case(search_request);
    lower_case.replace(lower_case.find("UPnP"), 4, "upnp");
    EXPECT_EQ(searches[1], lower_case);
}

TEST(Discovery, SkipsUnusableAnswersAndNonGateways) {
    FakeHttpServer printer(HttpReply{http_ok("<root>" + device("urn:schemas-upnp-org:device:Printer:1", "") + "</root>")});
    FakeHttpServer router(HttpReply{http_ok(gateway(service(wanppp1, "/ppp")))});
    FakeSsdpResponder ssdp({
        {"HTTP/1.1 200 OK\r\nLOCATION: HTTP://127.0.0.1:1/upper.xml\r\n\r\n"},  // not recognised, no pause
        {"HTTP/1.1 404 Not Found\r\nLOCATION: " + router.url("/x") + "\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nLOCATION: " + router.url("/no-cr")},
        {test_peers::ssdp_answer(printer.url("/printer.xml"))},  // fetched, fails, costs a pause
        {test_peers::ssdp_answer(router.url("/rootDesc.xml"))},
    });
    ASSERT_TRUE(ssdp.ready());
    UPNPNAT client;
    ASSERT_TRUE(client.init(5, 10));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.discovery()) << client.get_last_error();
    const double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(printer.connections(), 1);
    EXPECT_EQ(UpnpnatInspector::control_url(client), router.url("/ppp"));
    EXPECT_EQ(UpnpnatInspector::service_type(client), wanppp1);
    // The rejected printer's text stays: a success does not clear last_error.
    EXPECT_STREQ(client.get_last_error(),
                 " Fail to find deviceList of device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n");
}

TEST(Discovery, FailsAfterTheAttemptsWhenNobodyAnswers) {
    struct Case {
        int attempts;
        double min_seconds;
        double max_seconds;
    } cases[] = {{0, 0.0, 0.5}, {2, 1.9, 3.0}};
    FakeSsdpResponder ssdp({});  // hears the search, answers nothing
    ASSERT_TRUE(ssdp.ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        UPNPNAT client;
        ASSERT_TRUE(client.init(c.attempts, 10));
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.discovery());
        const double took = seconds_since(start);
        EXPECT_GE(took, c.min_seconds);
        EXPECT_LT(took, c.max_seconds);
        EXPECT_STREQ(client.get_last_error(), "Fail to find an UPNP NAT.\n");
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
    }
    EXPECT_EQ(ssdp.searches(4, milliseconds(2000)).size(), 4u);  // sent even with no attempt to read
}

TEST(Discovery, RejectedCandidateReplacedByTheFinalTextButUrlKept) {
    FakeHttpServer v2router(HttpReply{http_ok(gateway(service("urn:schemas-upnp-org:service:WANIPConnection:2", "/c"), "",
                                                      "urn:schemas-upnp-org:device:InternetGatewayDevice:2"))});
    FakeSsdpResponder ssdp({{test_peers::ssdp_answer(v2router.url("/rootDesc.xml"))}});
    UPNPNAT client;
    ASSERT_TRUE(client.init(1, 10));
    EXPECT_FALSE(client.discovery());
    EXPECT_STREQ(client.get_last_error(), "Fail to find an UPNP NAT.\n");
    EXPECT_EQ(UpnpnatInspector::describe_url(client), v2router.url("/rootDesc.xml"));
    // And the SOAP calls on this object fail at the URL split, sending nothing.
    EXPECT_FALSE(client.add_port_mapping("VORSK", "127.0.0.1", 3658, 3658, "UDP", 86400));
    EXPECT_STREQ(client.get_last_error(), "Fail to parseURl: \n");
}

// A router that UPNPNAT's walk refuses (IGD version 2 only) answers first; a printer answers
// after it. When the search beside UPNPNAT has taken that very description from the default
// gateway, the answers still to come can only be other devices': none is fetched any more.
TEST(Discovery, EndsWhenTheRefusedDescriptionIsTheGatewayFoundBeside) {
    struct Case {
        const char* name;
        bool check_set;
        bool names_the_router;  // the description the search beside took is the router's
        bool description_lost;  // the router's description did not arrive here (empty answer)
        int router_fetches;     // each search is answered by both, router first: three answers read
        int printer_fetches;
    };
    const Case cases[] = {
        {"no search beside", false, false, false, 2, 1},
        {"the search took the refused router", true, true, false, 1, 0},
        {"the search took another device", true, false, false, 2, 1},
        {"the description was lost, not refused", true, true, true, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer v2router(
            c.description_lost ? HttpReply{""}
                               : HttpReply{http_ok(gateway(service("urn:schemas-upnp-org:service:WANIPConnection:2", "/c"),
                                                           "", "urn:schemas-upnp-org:device:InternetGatewayDevice:2"))});
        FakeHttpServer printer(HttpReply{http_ok("<root>" + device("urn:schemas-upnp-org:device:Printer:1", "") + "</root>")});
        FakeSsdpResponder ssdp({{test_peers::ssdp_answer(v2router.url("/rootDesc.xml"))},
                                {test_peers::ssdp_answer(printer.url("/printer.xml"))}});
        ASSERT_TRUE(ssdp.ready());
        upnp::TracedAttempt attempt;
        const std::string taken = c.names_the_router ? v2router.url("/rootDesc.xml") : printer.url("/other.xml");
        if (c.check_set) attempt.set_gateway_elsewhere([&taken](const std::string& refused) { return refused == taken; });
        UPNPNAT client;
        ASSERT_TRUE(client.init(3, 10));
        EXPECT_FALSE(client.discovery());
        EXPECT_STREQ(client.get_last_error(), "Fail to find an UPNP NAT.\n");
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
        EXPECT_EQ(v2router.connections(), c.router_fetches);
        EXPECT_EQ(printer.connections(), c.printer_fetches);
    }
}

// --- One deadline for the whole attempt ---------------------------------------------------

namespace {

// What one attempt did: the steps the game runs (5 attempts, search, then the UDP 3658 request).
struct AttemptRun {
    bool found = false;
    bool mapped = false;
    std::string error;
    int status = -1;
    double seconds = 0;
    upnp::AttemptStep cut = upnp::AttemptStep::none;
    double cut_after_seconds = 0;
};

AttemptRun run_attempt_as_the_game() {
    AttemptRun run;
    const auto start = std::chrono::steady_clock::now();
    {
        upnp::TracedAttempt attempt;
        UPNPNAT client;
        client.init(5, 10);
        run.found = client.discovery();
        if (run.found) run.mapped = client.add_port_mapping("VORSK", "192.168.1.20", 3658, 3658, "UDP", 86400);
        run.error = client.get_last_error();
        run.status = UpnpnatInspector::status(client);
        run.cut = attempt.ran_out_in();
        run.cut_after_seconds = static_cast<double>(attempt.ran_out_after().count()) / 1000.0;
    }
    run.seconds = seconds_since(start);
    return run;
}

// A hang detector, not a benchmark: the deadline is 6 s; the margin is generous for busy machines.
constexpr double deadline_seconds = 6.0;
constexpr double margin_seconds = 2.0;

const std::string not_found = "Fail to find an UPNP NAT.\n";

struct WholeAttemptCase {
    const char* behaviour;  // in test_peers/router/hostile_routers.cpp
    bool found;
    bool mapped;
    std::string error;  // the last error of a failed attempt; "{dead}" stands for the dead peer's port
    int status;
    double min_seconds;
    // The step the deadline cuts; nullopt where the read that the silence bound ends and the
    // deadline fall together, so either may end it.
    std::optional<upnp::AttemptStep> cut;
};

void PrintTo(const WholeAttemptCase& c, std::ostream* out) { *out << c.behaviour; }

class WholeAttempt : public testing::TestWithParam<WholeAttemptCase> {};

}  // namespace

// Whatever the router does, one attempt ends within the deadline, with the status and text it
// would have had without one. Real limits throughout.
TEST_P(WholeAttempt, EndsWithinTheDeadline) {
    const WholeAttemptCase& c = GetParam();
    const test_peers::HostileBehaviour* behaviour = test_peers::find_router_behaviour(c.behaviour);
    ASSERT_NE(behaviour, nullptr);
    auto router = behaviour->start();
    ASSERT_TRUE(router->ready());
    const AttemptRun run = run_attempt_as_the_game();
    EXPECT_LT(run.seconds, deadline_seconds + margin_seconds);
    EXPECT_GE(run.seconds, c.min_seconds);
    EXPECT_EQ(run.found, c.found);
    EXPECT_EQ(run.mapped, c.mapped);
    EXPECT_EQ(run.status, c.status);
    if (!c.mapped) {
        std::string error = c.error;
        const std::size_t dead = error.find("{dead}");
        if (dead != std::string::npos) error.replace(dead, 6, std::to_string(router->black_holes.front()->port()));
        EXPECT_EQ(run.error, error);
    }
    if (c.cut) {
        EXPECT_EQ(run.cut, *c.cut);
        // A cut comes at the deadline, or (a retry with no room left) up to a pause before it.
        if (*c.cut != upnp::AttemptStep::none) {
            EXPECT_GE(run.cut_after_seconds, deadline_seconds - 1.1);
            EXPECT_LT(run.cut_after_seconds, deadline_seconds + margin_seconds);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routers, WholeAttempt,
    testing::Values(
        WholeAttemptCase{"healthy", true, true, "", upnp::mapping_added, 0.0, upnp::AttemptStep::none},
        // Five receive attempts of a second each: the search nobody answers keeps its 5 s.
        WholeAttemptCase{"no_gateway", false, false, not_found, upnp::failed, 4.9, upnp::AttemptStep::none},
        WholeAttemptCase{"silent", false, false, not_found, upnp::failed, 5.5, upnp::AttemptStep::description_read},
        WholeAttemptCase{"drip", false, false, not_found, upnp::failed, 5.5, upnp::AttemptStep::description_read},
        WholeAttemptCase{"endless_data", false, false, not_found, upnp::failed, 0.0, upnp::AttemptStep::none},
        // Found after one silence; the request's "200 OK" arrives, then silence or the deadline ends it.
        WholeAttemptCase{"never_closed", true, true, "", upnp::mapping_added, 0.0, std::nullopt},
        // Retries whose pause would end at the deadline are not made: these end about 5 s in.
        WholeAttemptCase{"refused", false, false, not_found, upnp::failed, 4.5, upnp::AttemptStep::description_connect},
        WholeAttemptCase{"dead_address", false, false, not_found, upnp::failed, 4.5,
                         upnp::AttemptStep::description_connect},
        WholeAttemptCase{"ssdp_flood", false, false, not_found, upnp::failed, 4.5,
                         upnp::AttemptStep::description_connect},
        WholeAttemptCase{"control_drip", true, false, "Fail to add port mapping (VORSK/UDP)\n", upnp::failed, 5.5,
                         upnp::AttemptStep::control_read},
        WholeAttemptCase{"control_dead", true, false, "Fail to connect to 127.0.0.1:{dead} (using TCP)\n", upnp::failed,
                         4.5, upnp::AttemptStep::control_connect},
        // A gateway behind just under 1 MiB of empty siblings is walked in one pass, and mapped.
        WholeAttemptCase{"flood_level1", true, true, "", upnp::mapping_added, 0.0, upnp::AttemptStep::none},
        WholeAttemptCase{"flood_level2", true, true, "", upnp::mapping_added, 0.0, upnp::AttemptStep::none},
        WholeAttemptCase{"flood_level3", true, true, "", upnp::mapping_added, 0.0, upnp::AttemptStep::none},
        WholeAttemptCase{"flood_services", true, true, "", upnp::mapping_added, 0.0, upnp::AttemptStep::none},
        // Version 2 only: walked to the end and refused, each time the answer comes.
        WholeAttemptCase{"flood_v2_services", false, false, not_found, upnp::failed, 0.0, std::nullopt}),
    [](const testing::TestParamInfo<WholeAttemptCase>& info) { return std::string(info.param.behaviour); });

// The plug-in's own trigger, the game's walk and then the fallback's, against a gateway hiding
// behind a flood of empty siblings at each level: mapped, and the thread is back within the
// deadline.
class GameTriggerFlood : public testing::TestWithParam<const char*> {};

TEST_P(GameTriggerFlood, MapsWithinTheDeadline) {
    auto router = test_peers::find_router_behaviour(GetParam())->start();
    ASSERT_TRUE(router->ready());
    PluginState state;
    state.use_upnp = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(online::on_local_address(state, 0xC0A80114, port_mapping::make_upnpnat_gateway_client).ip, 0xC0A80114u);
    EXPECT_LT(seconds_since(start), deadline_seconds + margin_seconds);
    EXPECT_EQ(state.mapped_local_ip, 0xC0A80114u);
}

INSTANTIATE_TEST_SUITE_P(Floods, GameTriggerFlood,
                         testing::Values("flood_level1", "flood_level2", "flood_level3", "flood_services",
                                         "flood_v2_services"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The plug-in's own trigger on the calling thread, with the real 6 s, against a router that
// sends its description one byte a second: the thread is back within the deadline, and
// nothing is mapped.
TEST(GameTrigger, TheThreadIsBackWithinTheDeadline) {
    auto router = test_peers::find_router_behaviour("drip")->start();
    ASSERT_TRUE(router->ready());
    ASSERT_EQ(net::exchange_limits().attempt_budget_ms, 6000);
    PluginState state;
    state.use_upnp = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(online::on_local_address(state, 0xC0A80114, port_mapping::make_upnpnat_gateway_client).ip, 0xC0A80114u);
    const double took = seconds_since(start);
    EXPECT_GE(took, deadline_seconds - 0.5);  // the router was waited for, up to the deadline
    EXPECT_LT(took, deadline_seconds + margin_seconds);
    EXPECT_EQ(state.mapped_local_ip, 0u);
    EXPECT_EQ(net::Attempt::current(), nullptr);  // the trigger's attempt ended with it
}
