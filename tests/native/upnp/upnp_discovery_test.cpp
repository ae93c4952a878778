// UPNPNAT::discovery against a fake SSDP responder. Runs only inside a private network
// namespace (netns_run.sh), where 239.0.0.0/8 is routed to loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "descriptions.h"
#include "fake_router.h"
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
    ASSERT_EQ(ssdp.searches().size(), 2u);
    EXPECT_EQ(ssdp.searches()[0], std::string(search_request));
    EXPECT_EQ(ssdp.searches()[0].size(), 99u);
    std::string lower_case(search_request);
    lower_case.replace(lower_case.find("UPnP"), 4, "upnp");
    EXPECT_EQ(ssdp.searches()[1], lower_case);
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
    EXPECT_EQ(ssdp.searches().size(), 4u);  // sent even with no attempt to read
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
