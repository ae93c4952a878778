// UPNPNAT against loopback fake routers: URL split, description walk, SOAP bytes, and the
// bounded handling of hostile peers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "descriptions.h"
#include "fake_router.h"
#include "hostile_routers.h"
#include "upnp/attempt_trace.h"
#include "upnp/http_exchange.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_access.h"
#include "upnp/upnpnat_inspector.h"
#include "upnp/wan_service.h"

using std::chrono::milliseconds;
using test_peers::FakeHttpServer;
using test_peers::HttpReply;
using test_peers::ReplyMode;
using upnp::UpnpnatInspector;
using namespace upnp_fixtures;

namespace {

// The service type that a walk is expected to settle on when a table row names no other. It is a
// plain character array, so it can serve as the default of a std::string member.
const char ip_connection[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Every client in these tests starts here or is default-constructed to be assigned to. The check
// is EXPECT, not ASSERT, because GoogleTest's ASSERT macros return without a value and so can't be
// used in a function that returns one. The 10 handed to init is what reserved_value reads back in
// the copy test.
UPNPNAT ready_client(int attempts = 1) {
    UPNPNAT client;
    EXPECT_TRUE(client.init(attempts, 10));
    return client;
}

// Uses the steady clock, so a change of the system time during a test can't distort the time
// bounds.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Shortens the client's read limits and the attempt's budget for one test, then restores them.
class ShortLimits {
public:
    // The limits are reached through a reference to shared state, so the old values must be copied
    // before the body overwrites them; the member initializer does that. Declare this object first
    // in a test: everything built after it then sees the short limits and is destroyed before they
    // are put back.
    ShortLimits() : saved_(net::exchange_limits()) {
        // The three values are ordered on purpose for the tests below. A peer that goes quiet is
        // dropped after 800 ms, well before the 2000 ms budget, while one that sends something
        // every 100 ms never trips the silence limit and must be stopped by the budget.
        net::exchange_limits().silence_timeout_ms = 800;
        net::exchange_limits().attempt_budget_ms = 2000;
        net::exchange_limits().connect_timeout_ms = 500;
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT, so
    // later tests don't inherit the short limits.
    ~ShortLimits() { net::exchange_limits() = saved_; }

private:
    // A copy by value; a reference would follow the changes and leave nothing to restore.
    net::ExchangeLimits saved_;
};

}  // namespace

// Pins the exact splitting rules, odd inputs included. The port is read as a leading number and
// cut to 16 bits: " 81x" gives 81, "abc" gives 0, 70000 gives 70000 - 65536 = 4464, and -1 gives
// 65535. Without a port the result is 80. A URL with no "//" or with no slash after the host is
// refused.
TEST(SplitUrl, SplitsHostPortAndPath) {
    // In rows with ok false, the host, port and path are fillers that are not compared.
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        unsigned short port;
        const char* path;
    } cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1", 5000, "/rootDesc.xml"},
        {"http://192.168.1.1/desc.xml", true, "192.168.1.1", 80, "/desc.xml"},
        {"http://192.168.1.1/", true, "192.168.1.1", 80, "/"},
        {"http://192.168.1.1:abc/x", true, "192.168.1.1", 0, "/x"},
        {"http://192.168.1.1:70000/x", true, "192.168.1.1", 70000 & 0xFFFF, "/x"},
        {"http://192.168.1.1: 81x/x", true, "192.168.1.1", 81, "/x"},
        {"ftp://h/p?q=a:b", true, "h/p?q=a", 0, "/p?q=a:b"},  // the first ':' wins wherever it is
        {"http://192.168.1.1/ctl:81", true, "192.168.1.1/ctl", 81, "/ctl:81"},
        {"http://192.168.1.1:-1/x", true, "192.168.1.1", 0xFFFF, "/x"},
        {"http://192.168.1.1:80:81/x", true, "192.168.1.1", 80, "/x"},
        {"http://:5000/x", true, "", 5000, "/x"},
        {"http://192.168.1.1:5000", false, "", 0, ""},
        {"http://192.168.1.1", false, "", 0, ""},
        {"192.168.1.1:5000/x", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        // The outputs start with values that no row expects, so a split that reports success
        // without writing one of them is caught.
        std::string host = "unset";
        std::string path = "unset";
        unsigned short port = 1;
        EXPECT_EQ(split_url(c.url, host, port, path), c.ok) << c.url;
        // What the outputs hold after a refusal is not part of the contract checked here.
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

// A response counts as complete when its headers have ended and either the announced number of
// body bytes is there or the closing zero-size chunk has come. With "Content-Length: 5", "hello"
// is complete and "hell" is not. Header names and the word chunked match in any case.
TEST(HttpFraming, KnowsWhenAResponseIsComplete) {
    struct Case {
        std::string response;
        // False does not mean malformed. A response with neither a usable length nor chunked
        // coding stays incomplete however much body it has, since nothing in its text marks the
        // end; the reader then needs another bound, such as the silence limit.
        bool complete;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhell", false},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nhello", false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<root/>", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n<root/>\r\n0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n<root/>\r\n", false},
        // A body that merely mentions the header name is not a header.
        {"HTTP/1.1 200 OK\r\nX: 1\r\n\r\nContent-Length: 3\r\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(upnp::http_response_complete(c.response), c.complete) << c.response;
}

// One row of the walk table. It stays an aggregate so that rows can be brace-initialised and can
// leave out the last member.
struct WalkCase {
    const char* name;
    std::string describe_url;
    std::string response;
    bool ok;
    std::string expected;  // control URL on success, last_error on failure
    // A row has to set this just when the walk should pick another type, as the PPP row does.
    std::string service_type = ip_connection;
};

// GoogleTest finds this overload through the argument's type and prints the row's name for a
// failing parameter, in place of a dump of the object's bytes.
void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

// An empty fixture that only carries the parameter. The plain TEST cases with the same suite name
// don't use it: the parameterised ones run under the Descriptions/ prefix, so GoogleTest treats
// them as a separate suite.
class DescriptionWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(DescriptionWalk, FindsTheWanServiceOrFailsWithItsText) {
    const WalkCase& c = GetParam();
    UPNPNAT client = ready_client();
    // The response text is handed straight to the walk, so these rows need no router and no
    // socket.
    bool ok = UpnpnatInspector::walk_description(client, c.describe_url, c.response);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(UpnpnatInspector::control_url(client), c.expected);
        EXPECT_EQ(UpnpnatInspector::service_type(client), c.service_type);
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::service_found);
        // The spare URL was not set, so putting the base in front of it yields the base alone. A
        // later test gives it a path and sees both parts.
        EXPECT_EQ(UpnpnatInspector::spare_url(client), UpnpnatInspector::base_url(client));
    } else {
        EXPECT_STREQ(client.get_last_error(), c.expected.c_str());
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
    }
}

const std::string desc_url = "http://10.0.0.138:80/DeviceDescription.xml";
// Compared byte for byte, so the double space and the blanks inside the quotes count. It is the
// result both when the service types don't match and when a matching service has no control URL.
const std::string no_service = "can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service.\n";

INSTANTIATE_TEST_SUITE_P(
    Descriptions, DescriptionWalk,
    testing::Values(
        WalkCase{"url_base_with_slash", desc_url,
                 http_ok(gateway(service(wanip1, "/ctl/IPConn"), "http://192.168.1.1:5000/")), true,
                 "http://192.168.1.1:5000//ctl/IPConn"},
        WalkCase{"no_url_base", desc_url, http_ok(gateway(service(wanip1, "/upnp/control/WANIPConn1"))), true,
                 "http://10.0.0.138:80/upnp/control/WANIPConn1"},
        WalkCase{"url_base_without_slash", desc_url,
                 http_ok(gateway(service(wanip1, "/ctl"), "http://192.168.1.1:5000")), true,
                 "http://192.168.1.1:5000/ctl"},
        WalkCase{"absolute_control_url", desc_url, http_ok(gateway(service(wanip1, "http://192.168.1.1:1/c"))),
                 true, "http://192.168.1.1:1/c"},
        WalkCase{"capitalised_scheme_is_relative", desc_url,
                 http_ok(gateway(service(wanip1, "Http://192.168.1.1:1/c"))), true,
                 "http://10.0.0.138:80Http://192.168.1.1:1/c"},
        WalkCase{"ppp_before_ip_wins", desc_url,
                 http_ok(gateway(service(wanppp1, "/ppp") + service(wanip1, "/ip"))), true,
                 "http://10.0.0.138:80/ppp", wanppp1},
        WalkCase{"non_matching_services_skipped", desc_url,
                 http_ok(gateway(service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/c") +
                                 "<service><controlURL>/none</controlURL></service>" +
                                 "<service><serviceType>" + wanip1 + "</serviceType></service>" +
                                 service(wanip1, "/ip"))),
                 true, "http://10.0.0.138:80/ip"},
        WalkCase{"non_gateway_device_first", desc_url,
                 http_ok("<root>" + device("urn:schemas-upnp-org:device:MediaServer:1", "") +
                         gateway(service(wanip1, "/ip")).substr(gateway("").find("<device>"))),
                 true, "http://10.0.0.138:80/ip"},
        WalkCase{"version_2_gateway_walked_then_v1_service_found", desc_url,
                 http_ok(gateway(service(wanip1, "/ip"), "", "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                 "urn:schemas-upnp-org:device:WANDevice:2",
                                 "urn:schemas-upnp-org:device:WANConnectionDevice:2")),
                 true, "http://10.0.0.138:80/ip"},
        WalkCase{"version_2_services_rejected", desc_url,
                 http_ok(gateway(service("urn:schemas-upnp-org:service:WANIPConnection:2", "/ip"), "",
                                 "urn:schemas-upnp-org:device:InternetGatewayDevice:2")),
                 false, no_service},
        WalkCase{"device_type_case_matters", desc_url,
                 http_ok("<root>" + device("urn:schemas-upnp-org:device:internetgatewaydevice:1", "") + "</root>"),
                 false,
                 " Fail to find deviceList of device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n"},
        WalkCase{"element_names_any_case", desc_url,
                 http_ok("<ROOT><Device><DEVICETYPE>" + igd1 + "</DEVICETYPE><DeviceList>" +
                         device(wan1, "<devicelist>" + device(wanconn1, "<SERVICELIST><SERVICE><servicetype>" +
                                                                            wanip1 + "</servicetype><ControlUrl>/c"
                                                                                     "</ControlUrl></SERVICE>"
                                                                                     "</SERVICELIST>") +
                                          "</devicelist>") +
                         "</DeviceList></Device></ROOT>"),
                 true, "http://10.0.0.138:80/c"},
        WalkCase{"chunked_body", desc_url,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + gateway(service(wanip1, "/c")) +
                     "\r\n0\r\n\r\n",
                 true, "http://10.0.0.138:80/c"},
        WalkCase{"missing_device_type_text", desc_url,
                 http_ok("<root><device><deviceType/></device>" +
                         gateway(service(wanip1, "/c")).substr(gateway("").find("<device>"))),
                 true, "http://10.0.0.138:80/c"},
        WalkCase{"missing_control_url", desc_url,
                 http_ok(gateway("<service><serviceType>" + wanip1 + "</serviceType></service>")), false,
                 no_service},
        WalkCase{"not_xml", desc_url, "HTTP/1.1 404 Not Found\r\n\r\n", false,
                 "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
        WalkCase{"empty_response", desc_url, "", false,
                 "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
        WalkCase{"no_device", desc_url, http_ok("<root><specVersion/></root>"), false,
                 "Fail to find device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n"},
        WalkCase{"no_wan_device_list", desc_url,
                 http_ok("<root>" + device(igd1, "<deviceList>" + device(wan1, "") + "</deviceList>") + "</root>"),
                 false, " Fail to find deviceList of device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n"},
        WalkCase{"no_service_list", desc_url,
                 http_ok("<root>" + device(igd1, "<deviceList>" + device(wan1, "<deviceList>" +
                                                                                  device(wanconn1, "") +
                                                                                  "</deviceList>") +
                                                     "</deviceList>") +
                         "</root>"),
                 false, " Fail to find serviceList of device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n"},
        WalkCase{"no_base_anywhere", "http://", http_ok(gateway(service(wanip1, "/c"))), false,
                 "Fail to get base_URL from XMLNode \"URLBase\" or describe_url.\n"}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(DescriptionWalk, SpareUrlIsMadeAbsoluteLikeTheControlUrl) {
    UPNPNAT client = ready_client();
    // The spare URL has to be set before the walk, because the walk is what puts the base in front
    // of it.
    UpnpnatInspector::set_spare_url(client, "/spare");
    ASSERT_TRUE(UpnpnatInspector::walk_description(client, desc_url, http_ok(gateway(service(wanip1, "/c")))));
    EXPECT_EQ(UpnpnatInspector::spare_url(client), "http://10.0.0.138:80/spare");
}

// What production code reads of a UPNPNAT: nothing before a walk found a service; after one, the
// service as the walk left it, sent to the device that described it, and the description itself.
TEST(DescriptionWalk, TheAccessorReadsWhatTheWalkFound) {
    UPNPNAT client = ready_client();
    // An empty optional is how callers learn that no walk has succeeded yet, so they must test it
    // before reading the service.
    EXPECT_FALSE(upnp::UpnpnatAccess::service(client).has_value());
    const std::string response = http_ok(gateway(service(wanip1, "/c")));
    ASSERT_TRUE(upnp::UpnpnatAccess::walk_description(client, desc_url, response));
    const std::optional<upnp::WanService> found = upnp::UpnpnatAccess::service(client);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->service_type, wanip1);
    EXPECT_EQ(found->control_url, UpnpnatInspector::control_url(client));
    EXPECT_EQ(found->control_url, "http://10.0.0.138:80/c");
    EXPECT_EQ(found->base_url, UpnpnatInspector::base_url(client));
    EXPECT_EQ(found->version, 1);
    // The address is held as a number with its first octet on top: 0x0A is 10, the two middle
    // bytes are 0, and 0x8A is 138.
    EXPECT_EQ(found->device, 0x0A00008Au);  // 10.0.0.138, the description's host
    EXPECT_EQ(upnp::UpnpnatAccess::describe_url(client), desc_url);
    // The kept description is the raw response, HTTP headers included, not just the XML body.
    EXPECT_EQ(upnp::UpnpnatAccess::description_text(client), response);
    EXPECT_EQ(upnp::UpnpnatAccess::service_type(client), wanip1);
    // A walk that finds nothing leaves no service to read.
    UPNPNAT refused = ready_client();
    // One extra character after an otherwise accepted type is enough for a refusal, so service
    // types are compared whole and not by prefix.
    EXPECT_FALSE(upnp::UpnpnatAccess::walk_description(refused, desc_url, http_ok(gateway(service(wanppp1 + "x", "/c")))));
    EXPECT_FALSE(upnp::UpnpnatAccess::service(refused).has_value());
}

// A flooded list is walked within the attempt: once its deadline has passed, the walk stops
// inside the list, with the text of the level it was in, and says that the walk ran out of time.
TEST(DescriptionWalk, StopsInsideAFloodedListAtTheDeadline) {
    using test_peers::FloodPlace;
    // These texts are pinned exactly. The first two have a blank before the closing quote and the
    // third has none. They are the messages a walk also gives when it reaches the end of a level
    // without a match, so the text alone can't show that time ran out; the attempt's record does.
    const std::string gateway_device = "Fail to find device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n";
    const std::string wan_device = "Fail to find device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n";
    const std::string connection_device = "Fail to find device \"urn:schemas-upnp-org:device:WANConnectionDevice:1\"\n";
    const std::string no_service = "can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service.\n";
    const struct {
        FloodPlace place;
        // A reference, so the strings above must be declared before the table and outlive it.
        const std::string& error;
    } cases[] = {{FloodPlace::level1, gateway_device},
                 {FloodPlace::level2, wan_device},
                 {FloodPlace::level3, connection_device},
                 {FloodPlace::services, no_service}};
    for (const auto& c : cases) {
        SCOPED_TRACE(test_peers::flood_place_name(c.place));
        // The same text is used with and without time left, so the clock is the only difference
        // between the success and the failure below.
        const std::string response = http_ok(test_peers::flood_description(c.place, 1000, "/ctl/IPConn"));
        {
            // With time left the same description is walked to its service.
            upnp::TracedAttempt attempt;
            // The client is not told about the attempt; the code under test picks up whichever
            // attempt is current. The attempt therefore has to be constructed before the walk, and
            // the inner block ends it before the next one starts.
            UPNPNAT client = ready_client();
            EXPECT_TRUE(UpnpnatInspector::walk_description(client, desc_url, response));
            EXPECT_EQ(attempt.ran_out_in(), upnp::AttemptStep::none);
        }
        // A budget of zero is already used up when the walk begins, so the outcome doesn't depend
        // on how fast the machine is.
        upnp::TracedAttempt spent{milliseconds(0)};
        UPNPNAT client = ready_client();
        EXPECT_FALSE(UpnpnatInspector::walk_description(client, desc_url, response));
        EXPECT_EQ(client.get_last_error(), c.error);
        EXPECT_EQ(spent.ran_out_in(), upnp::AttemptStep::description_walk);

        // The second search needs an attempt of its own. A trace keeps the first cut it is given,
        // and the one above already holds the client's, so reusing it would pass without proving
        // anything about find_wan_service.
        upnp::TracedAttempt fallback_spent{milliseconds(0)};
        // The version 2 variant of the flood. The client's own walk refuses version 2 services,
        // while find_wan_service accepts them.
        const std::string v2 = http_ok(test_peers::flood_description(c.place, 1000, "/ctl/IPConn", 2));
        EXPECT_FALSE(upnp::find_wan_service(v2, desc_url).has_value());
        EXPECT_EQ(fallback_spent.ran_out_in(), upnp::AttemptStep::description_walk);
    }
    // The fallback's walk finds the same service with time left.
    const std::string v2 = http_ok(test_peers::flood_description(FloodPlace::services, 1000, "/ctl/IPConn", 2));
    // No attempt is current any more at this point, as those in the loop ended with it. The ASSERT
    // guards the dereference that follows.
    ASSERT_TRUE(upnp::find_wan_service(v2, desc_url).has_value());
    EXPECT_EQ(upnp::find_wan_service(v2, desc_url)->control_url, "http://10.0.0.138:80/ctl/IPConn");
}

// Runs the whole path over a real loopback socket: split the URL, connect, send the GET, read, and
// walk.
TEST(DescriptionFetch, SendsTheGetAndKeepsTheWholeResponse) {
    const std::string body = gateway(service(wanip1, "/ctl/IPConn"));
    FakeHttpServer router(HttpReply{http_ok(body)});
    UPNPNAT client = ready_client();
    ASSERT_TRUE(UpnpnatInspector::fetch_and_walk(client, router.url("/rootDesc.xml")));
    // Must be an ASSERT: with no recorded request, indexing the list below would be undefined.
    ASSERT_EQ(router.requests().size(), 1u);
    // The request is compared whole, so adding a header, reordering them or dropping the port from
    // Host breaks this check.
    EXPECT_EQ(router.requests()[0],
              "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(router.port()) + "\r\n\r\n");
    EXPECT_EQ(UpnpnatInspector::description_text(client), http_ok(body));
    // The description names no URLBase, so the base comes from the URL that was fetched, with the
    // port the fake router was given.
    EXPECT_EQ(UpnpnatInspector::control_url(client), "http://127.0.0.1:" + std::to_string(router.port()) + "/ctl/IPConn");
}

// The URL has a port but no path, which split_url refuses. The parse text, where a failed connect
// would have left its own, shows that the fetch stopped before opening a connection.
TEST(DescriptionFetch, BadUrlFailsWithoutSending) {
    UPNPNAT client = ready_client();
    EXPECT_FALSE(UpnpnatInspector::fetch(client, "http://127.0.0.1:5000"));
    EXPECT_STREQ(client.get_last_error(), "Failed to parseURl: http://127.0.0.1:5000\n");
    EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
}

// Every hostile router ends in bounded time with the right outcome, and the attempt names the
// step its deadline cut (none when a per-exchange bound ended the read first).
TEST(HostileRouters, EndInBoundedTime) {
    // Declared ahead of the routers and attempts, so that they all run with the 800 ms silence
    // limit and the 2 s budget.
    ShortLimits limits;
    const std::string description = http_ok(gateway(service(wanip1, "/c")));
    // With neither a length nor chunked coding, nothing in the response tells the reader that it
    // has ended.
    const std::string without_length = "HTTP/1.1 200 OK\r\n\r\n" + gateway(service(wanip1, "/c"));
    const std::string not_xml = "The device descripe XML file is not a valid XML file. Cann't find root element.\n";
    struct Case {
        const char* name;
        HttpReply reply;
        bool walk_ok;
        std::string error;
        // Bounds follow from the short limits: 0.3 s can't be met by a read that waits out the 800
        // ms silence, 1.6 s is twice that silence, and 3.0 s is the 2 s budget plus a second of
        // slack.
        double max_seconds;
        // The step charged with the deadline. It stays none when silence, size or a complete body
        // ended the read, even if the walk then fails.
        upnp::AttemptStep cut;
    } cases[] = {
        // Keep-alive with a length: done as soon as the body is in, long before the silence limit.
        {"keep_open_with_length", {description, ReplyMode::keep_open}, true, "", 0.3, upnp::AttemptStep::none},
        // Keep-alive without a length: the silence limit ends the read; the text is whole.
        {"keep_open_without_length", {without_length, ReplyMode::keep_open}, true, "", 1.6, upnp::AttemptStep::none},
        {"silent", {"", ReplyMode::silent}, false, not_xml, 1.6, upnp::AttemptStep::none},
        // Bytes keep coming faster than the silence limit: only the deadline ends the read.
        {"drip", {description, ReplyMode::drip, milliseconds(100)}, false, not_xml, 3.0,
         upnp::AttemptStep::description_read},
        {"flood", {"HTTP/1.1 200 OK\r\n\r\n", ReplyMode::flood}, false, not_xml, 3.0, upnp::AttemptStep::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer router(c.reply);
        // The attempt starts its clock on construction, so each case needs a fresh one; a shared
        // one would leave later cases with the time that earlier ones had not used.
        upnp::TracedAttempt attempt;
        UPNPNAT client = ready_client();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(UpnpnatInspector::fetch_and_walk(client, router.url("/d.xml")), c.walk_ok);
        EXPECT_LT(seconds_since(start), c.max_seconds);
        if (!c.walk_ok) EXPECT_EQ(client.get_last_error(), c.error);
        // Holds for every outcome, not just for the flood: what is kept of a response never
        // exceeds the cap.
        EXPECT_LE(UpnpnatInspector::description_text(client).size(), net::exchange_limits().max_response_bytes);
        EXPECT_EQ(attempt.ran_out_in(), c.cut);
    }
}

TEST(HostileRouters, FloodIsCutAtTheSizeCap) {
    ShortLimits limits;
    FakeHttpServer router(HttpReply{"HTTP/1.1 200 OK\r\n\r\n", ReplyMode::flood});
    UPNPNAT client = ready_client();
    // The result is ignored on purpose; this test is about how much was kept, not about whether
    // the fetch counts as a success.
    UpnpnatInspector::fetch(client, router.url("/d.xml"));
    // Equality is stricter than the upper bound in the table test: the read fills the cap exactly,
    // so it neither overshoots nor stops early.
    EXPECT_EQ(UpnpnatInspector::description_text(client).size(), net::exchange_limits().max_response_bytes);
}

TEST(TcpConnect, RefusedConnectionFailsAfterEveryAttempt) {
    // A loopback port that refuses at once, so nearly all the time measured below is pause and not
    // connecting.
    const unsigned short port = test_peers::refused_port();
    struct Case {
        int attempts;
        double min_seconds;
    } cases[] = {{0, 0.0}, {1, 0.0}, {2, 0.9}};
    // With two attempts there is one pause of about a second, hence at least 0.9 s. With one
    // attempt there is nothing to pause for, and zero attempts fail with the same text and status
    // as a refused connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        UPNPNAT client = ready_client(c.attempts);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(UpnpnatInspector::connect(client, "127.0.0.1", port));
        EXPECT_GE(seconds_since(start), c.min_seconds);  // the pause between attempts is kept
        EXPECT_EQ(client.get_last_error(), "Fail to connect to 127.0.0.1:" + std::to_string(port) + " (using TCP)\n");
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
    }
}

TEST(TcpConnect, HostNameIsNeverReached) {
    UPNPNAT client = ready_client();
    EXPECT_FALSE(UpnpnatInspector::connect(client, "localhost", 80));
    // The same text as for a refused address, so the message can't tell a caller which of the two
    // happened.
    EXPECT_STREQ(client.get_last_error(), "Fail to connect to localhost:80 (using TCP)\n");
}

// The attempt's deadline bounds the connection retries: a retry that cannot start before it is
// not paused for, and a connect gets only what is left. Within the deadline the retries and
// their pauses are kept.
TEST(AttemptDeadline, BoundsTheConnectionRetries) {
    test_peers::BlackHole dead;
    // Setting up a port that never answers can fail; going on without it would make the timings
    // below meaningless.
    ASSERT_TRUE(dead.ready());
    const unsigned short refused = test_peers::refused_port();
    struct Case {
        const char* name;
        unsigned short port;
        int attempts;
        int budget_ms;
        // The window shows which rule ended the connect. Five refused attempts without a deadline
        // would take four pauses, about 4 s. With 2500 ms, tries start at 0, 1 and 2 s, and the
        // next pause would end at 3 s, so the client gives up at about 2 s without sleeping
        // through the rest.
        double min_seconds;
        double max_seconds;
        upnp::AttemptStep cut;
        // True when the client gave up instead of pausing for a retry, false when the deadline
        // fell inside a connect or was not reached.
        bool before_retry;
    } cases[] = {
        // Refused at once: pauses at 1 s and 2 s; a third retry (at 3 s) would start after the deadline.
        {"refused", refused, 5, 2500, 1.9, 2.9, upnp::AttemptStep::description_connect, true},
        // The first connect gets the 1.2 s that are left, not its own 2 s.
        {"never_answered", dead.port(), 5, 1200, 1.1, 1.9, upnp::AttemptStep::description_connect, false},
        {"refused_within_the_deadline", refused, 2, 6000, 0.9, 1.9, upnp::AttemptStep::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructed before the client connects, so its budget covers all the retries together
        // and not each of them.
        upnp::TracedAttempt attempt{milliseconds(c.budget_ms)};
        UPNPNAT client = ready_client(c.attempts);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(UpnpnatInspector::connect(client, "127.0.0.1", c.port));
        const double took = seconds_since(start);
        EXPECT_GE(took, c.min_seconds);
        EXPECT_LT(took, c.max_seconds);
        // The text it would have had without a deadline.
        EXPECT_EQ(client.get_last_error(), "Fail to connect to 127.0.0.1:" + std::to_string(c.port) + " (using TCP)\n");
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
        EXPECT_EQ(attempt.ran_out_in(), c.cut);
        EXPECT_EQ(attempt.ran_out_before_retry(), c.before_retry);
        // The time of the cut means something only if there was one. It is counted in
        // milliseconds, hence the factor of 1000.
        if (c.cut != upnp::AttemptStep::none) {
            EXPECT_GE(attempt.ran_out_after().count(), c.min_seconds * 1000);
            EXPECT_LT(attempt.ran_out_after().count(), c.max_seconds * 1000);
        }
    }
}

TEST(AttemptDeadline, KeepsTheFirstCutAndNests) {
    // Also shows that earlier tests left no attempt behind; a leftover would silently bound
    // everything that follows.
    EXPECT_EQ(net::Attempt::current(), nullptr);
    net::Attempt outer{milliseconds(5000)};
    EXPECT_EQ(net::Attempt::current(), &outer);
    // The allowance is the smaller of the wanted time and the time left: 100 fits into 5000 and is
    // granted whole, while 10000 is cut to what remains. The lower bound of 4000 leaves a second
    // for a slow machine.
    EXPECT_EQ(outer.allowance_ms(100), 100);
    EXPECT_LE(outer.allowance_ms(10000), 5000);
    EXPECT_GT(outer.allowance_ms(10000), 4000);
    // The deadline and the trace are two separate records, each with its own current one, so they
    // are created and nested separately here.
    upnp::AttemptTrace outer_trace;
    EXPECT_EQ(upnp::AttemptTrace::current(), &outer_trace);
    {
        net::Attempt inner{milliseconds(50)};
        upnp::AttemptTrace inner_trace;
        EXPECT_EQ(net::Attempt::current(), &inner);
        EXPECT_EQ(upnp::AttemptTrace::current(), &inner_trace);
        // With an attempt already current, the scope joins it instead of starting another. That is
        // what lets nested operations share one budget.
        net::AttemptScope joined;
        EXPECT_EQ(&joined.attempt(), &inner);
        upnp::ExchangeScope exchange;
        EXPECT_EQ(&exchange.deadline(), &inner);
        EXPECT_EQ(&exchange.trace(), &inner_trace);
        // No room for a retry after a pause of 100 ms: no pause, and the step is recorded.
        auto start = std::chrono::steady_clock::now();
        // Only 50 ms were given, so a pause of 100 ms can't end in time. The call must refuse at
        // once rather than sleep for what is left, and the refusal itself records the step.
        EXPECT_FALSE(exchange.pause_before_retry(100, upnp::AttemptStep::control_connect));
        EXPECT_LT(seconds_since(start), 0.05);
        // A second cut with a different step, to show that the first one stands: the trace must
        // still name control_connect afterwards.
        exchange.ran_out(upnp::AttemptStep::gateway_search);
        EXPECT_EQ(inner_trace.ran_out_in(), upnp::AttemptStep::control_connect);
        EXPECT_TRUE(inner_trace.ran_out_before_retry());
        // 60 ms is more than the whole inner budget of 50 ms, so the deadline has surely passed
        // whatever the steps above took.
        net::sleep_ms(60);
        EXPECT_TRUE(inner.out_of_time());
        // The allowance stops at zero and does not go negative, so it can be used as a timeout
        // directly.
        EXPECT_EQ(inner.allowance_ms(1000), 0);
    }
    // Leaving the block brings back the outer attempt and trace. The cut recorded inside must not
    // show up in the outer trace.
    EXPECT_EQ(net::Attempt::current(), &outer);
    EXPECT_EQ(upnp::AttemptTrace::current(), &outer_trace);
    EXPECT_FALSE(outer.out_of_time());
    EXPECT_EQ(outer_trace.ran_out_in(), upnp::AttemptStep::none);
    auto start = std::chrono::steady_clock::now();
    // With seconds left, the pause is really slept and true tells the caller to retry. The
    // temporary scope joins the outer attempt and lives until the end of this statement.
    EXPECT_TRUE(upnp::ExchangeScope().pause_before_retry(100, upnp::AttemptStep::description_connect));
    EXPECT_GE(seconds_since(start), 0.09);
    // Connects and reads are charged to the stage the client is in.
    EXPECT_EQ(outer_trace.read_step(), upnp::AttemptStep::description_read);
    {
        // The stage holds for this block only. Before and after it, connects and reads count as
        // part of the description stage.
        upnp::AttemptStageScope stage(outer_trace, upnp::AttemptStage::control);
        EXPECT_EQ(outer_trace.read_step(), upnp::AttemptStep::control_read);
        EXPECT_EQ(outer_trace.connect_step(), upnp::AttemptStep::control_connect);
    }
    EXPECT_EQ(outer_trace.connect_step(), upnp::AttemptStep::description_connect);
}

// Without an attempt of the caller's, each operation runs one of its own.
TEST(AttemptDeadline, AnOperationWithoutAnAttemptIsBoundedAlone) {
    ShortLimits limits;
    FakeHttpServer router(HttpReply{http_ok(gateway(service(wanip1, "/c"))), ReplyMode::drip, milliseconds(100)});
    // A precondition for the test: with an attempt already current, the fetch would join that one
    // instead of making its own.
    ASSERT_EQ(net::Attempt::current(), nullptr);
    UPNPNAT client = ready_client();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UpnpnatInspector::fetch_and_walk(client, router.url("/d.xml")));
    const double took = seconds_since(start);
    // The router sends every 100 ms, inside the 800 ms silence limit, so ending at about 2 s shows
    // that the operation's own budget stopped it.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 3.0);
    // The attempt that the operation made for itself must be gone when it returns, or the next
    // operation would inherit a spent deadline.
    EXPECT_EQ(net::Attempt::current(), nullptr);
}

TEST(Client, FreshObjectHasNoErrorAndCopiesAreMemberwise) {
    UPNPNAT client = ready_client(3);
    // With no error yet the text is an empty string and not a null pointer, so callers can print
    // it without a check.
    EXPECT_STREQ(client.get_last_error(), "");
    ASSERT_TRUE(UpnpnatInspector::walk_description(client, desc_url, http_ok(gateway(service(wanip1, "/c")))));
    UPNPNAT copy(client);
    EXPECT_EQ(UpnpnatInspector::control_url(copy), UpnpnatInspector::control_url(client));
    EXPECT_EQ(UpnpnatInspector::attempts(copy), 3);
    EXPECT_EQ(UpnpnatInspector::reserved_value(copy), 10);
    UPNPNAT moved(std::move(client));
    EXPECT_EQ(UpnpnatInspector::control_url(moved), "http://10.0.0.138:80/c");
    // The source of the move is read on purpose. The standard only promises that a moved-from
    // string is valid, so this pins the stronger rule that the client's strings end up empty.
    EXPECT_TRUE(UpnpnatInspector::control_url(client).empty());
    EXPECT_TRUE(UpnpnatInspector::description_text(client).empty());
    // Built without init: assignment has to bring over all the state, including the status and the
    // service that was found.
    UPNPNAT assigned;
    assigned = std::move(moved);
    EXPECT_EQ(UpnpnatInspector::service_type(assigned), wanip1);
    EXPECT_EQ(UpnpnatInspector::status(assigned), upnp::service_found);
}

// --- SOAP control -------------------------------------------------------------------------

std::string expected_add_body(const std::string& service_type, const std::string& client_ip) {
    // Ports, protocol, description and lease are fixed, so callers must add the mapping with just
    // these values: VORSK, 3658, UDP and 86400. Every line ends in CRLF, and each byte counts
    // towards the Content-Length that the header helper is given.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
           "<s:Body>\r\n<u:AddPortMapping xmlns:u=\"" + service_type + "\">\r\n"
           "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>3658</NewExternalPort>\r\n"
           "<NewProtocol>UDP</NewProtocol>\r\n<NewInternalPort>3658</NewInternalPort>\r\n"
           "<NewInternalClient>" + client_ip + "</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
           "<NewPortMappingDescription>VORSK</NewPortMappingDescription>\r\n"
           "<NewLeaseDuration>86400</NewLeaseDuration>\r\n</u:AddPortMapping>\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

std::string expected_header(unsigned short port, const std::string& service_type, const char* action,
                            std::size_t body_length) {
    // Pins the wire format down to its blanks: none after "SOAPACTION:", one before the semicolon,
    // and one after the length. The path is fixed as well, so tests using this helper must set a
    // control URL ending in /ctl/IPConn.
    return "POST /ctl/IPConn HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port) + "\r\nSOAPACTION:\"" +
           service_type + "#" + action + "\"\r\nCONTENT-TYPE: text/xml ; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body_length) + " \r\n\r\n";
}

TEST(SoapControl, AddSendsTheExactRequest) {
    for (const std::string& service_type : {wanip1, wanppp1}) {
        SCOPED_TRACE(service_type);
        FakeHttpServer router(HttpReply{test_peers::http_response("200 OK", "<ok/>")});
        UPNPNAT client = ready_client();
        // Puts the service in place directly, so the request can be tested without a discovery or
        // a description walk.
        UpnpnatInspector::set_service(client, service_type, router.url("/ctl/IPConn"));
        ASSERT_TRUE(client.add_port_mapping("VORSK", "192.168.1.10", 3658, 3658, "UDP", 86400));
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::mapping_added);
        const std::string body = expected_add_body(service_type, "192.168.1.10");
        ASSERT_EQ(router.requests().size(), 1u);
        EXPECT_EQ(router.requests()[0], expected_header(router.port(), service_type, "AddPortMapping", body.size()) + body);
    }
    // A check on the helper itself: it fails if the expected text is edited by accident, even if
    // the client were changed in the same way.
    EXPECT_EQ(expected_add_body(wanip1, "192.168.1.10").size(), 634u);
}

TEST(SoapControl, DeleteSendsTheExactRequest) {
    // An empty body is enough for success, so the client judges by the status line and needs no
    // response element.
    FakeHttpServer router(HttpReply{test_peers::http_response("200 OK", "")});
    UPNPNAT client = ready_client();
    UpnpnatInspector::set_service(client, wanip1, router.url("/ctl/IPConn"));
    ASSERT_TRUE(client.del_port_mapping(3658, "UDP"));
    EXPECT_EQ(UpnpnatInspector::status(client), upnp::mapping_deleted);
    // Here the remote host comes last, after the protocol, whereas the add request puts it first.
    // The comparison is by bytes, so this order matters.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
        "<s:Body>\r\n<u:DeletePortMapping xmlns:u=\"" + wanip1 + "\">\r\n"
        "<NewExternalPort>3658</NewExternalPort>\r\n<NewProtocol>UDP</NewProtocol>\r\n"
        "<NewRemoteHost></NewRemoteHost>\r\n</u:DeletePortMapping>\r\n</s:Body>\r\n</s:Envelope>\r\n";
    EXPECT_EQ(body.size(), 412u);
    ASSERT_EQ(router.requests().size(), 1u);
    EXPECT_EQ(router.requests()[0], expected_header(router.port(), wanip1, "DeletePortMapping", body.size()) + body);
}

TEST(SoapControl, RefusalsAndMissingDiscoveryFailWithTheirTexts) {
    // A UPnP fault with error code 718. The client's text doesn't carry the code; it just names
    // the mapping that failed.
    const std::string fault = test_peers::http_response(
        "500 Internal Server Error",
        "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
        "<detail><UPnPError><errorCode>718</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
    {
        FakeHttpServer router(HttpReply{fault});
        UPNPNAT client = ready_client();
        UpnpnatInspector::set_service(client, wanip1, router.url("/ctl/IPConn"));
        EXPECT_FALSE(client.add_port_mapping("VORSK", "192.168.1.10", 3658, 3658, "UDP", 86400));
        EXPECT_STREQ(client.get_last_error(), "Fail to add port mapping (VORSK/UDP)\n");
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
        // Called on the client that has just failed, to show that its failed status doesn't block
        // another request and that the new text replaces the old one.
        EXPECT_FALSE(client.del_port_mapping(3658, "UDP"));
        EXPECT_STREQ(client.get_last_error(), "Fail to del port mapping (3658/UDP)\n");
        // A failure leaves the service in place, so the call can be repeated.
        EXPECT_EQ(UpnpnatInspector::control_url(client), router.url("/ctl/IPConn"));
        // One connection per call: the second request doesn't reuse the first connection, and the
        // 500 answer is not retried.
        EXPECT_EQ(router.connections(), 2);
    }
    {
        FakeHttpServer router(HttpReply{"", ReplyMode::close_after_reply});  // closes without a word
        UPNPNAT client = ready_client();
        UpnpnatInspector::set_service(client, wanip1, router.url("/ctl/IPConn"));
        EXPECT_FALSE(client.add_port_mapping("VORSK", "192.168.1.10", 3658, 3658, "UDP", 86400));
        EXPECT_STREQ(client.get_last_error(), "Fail to add port mapping (VORSK/UDP)\n");
    }
    {
        UPNPNAT client = ready_client();
        EXPECT_FALSE(client.add_port_mapping("VORSK", "192.168.1.10", 3658, 3658, "UDP", 86400));
        // Without a walk the control URL is empty, so the request already fails when the URL is
        // split. The blank before the line end is where the URL would be quoted.
        EXPECT_STREQ(client.get_last_error(), "Fail to parseURl: \n");
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
    }
    {
        UPNPNAT client = ready_client();
        UpnpnatInspector::set_service(client, wanip1, "http://127.0.0.1:" + std::to_string(test_peers::refused_port()) + "/c");
        EXPECT_FALSE(client.del_port_mapping(3658, "UDP"));
        // Searching from position 0 only makes this a starts-with test, used because the refused
        // port varies. The connect text is kept as the last error and isn't replaced by the "Fail
        // to del" text.
        EXPECT_EQ(std::string(client.get_last_error()).rfind("Fail to connect to 127.0.0.1:", 0), 0u);
    }
}

// The router keeps the connection open after answering. Finishing within 0.3 s shows that
// Content-Length ended the read, since waiting for silence would take 0.8 s.
TEST(SoapControl, KeepAliveAnswerEndsAtItsLength) {
    ShortLimits limits;
    FakeHttpServer router(HttpReply{test_peers::http_response("200 OK", "<ok/>"), ReplyMode::keep_open});
    UPNPNAT client = ready_client();
    UpnpnatInspector::set_service(client, wanip1, router.url("/ctl/IPConn"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.add_port_mapping("VORSK", "192.168.1.10", 3658, 3658, "UDP", 86400));
    EXPECT_LT(seconds_since(start), 0.3);
}

// A control request cut by the deadline fails with its usual text; the attempt names the step.
TEST(SoapControl, DeadlineCutsTheRequestWithItsUsualText) {
    ShortLimits limits;
    test_peers::BlackHole dead;
    ASSERT_TRUE(dead.ready());
    // Behind an interim answer, "200 OK" would come only after the deadline.
    FakeHttpServer drip(HttpReply{"HTTP/1.1 100 Continue\r\n\r\n" + test_peers::http_response("200 OK", "<ok/>"),
                                  ReplyMode::drip, milliseconds(100)});
    struct Case {
        const char* name;
        std::string control_url;
        std::string error;
        upnp::AttemptStep cut;
    } cases[] = {
        {"answer_dripped", drip.url("/ctl/IPConn"), "Fail to add port mapping (VORSK/UDP)\n",
         upnp::AttemptStep::control_read},
        {"never_connected", dead.url("/ctl/IPConn"),
         "Fail to connect to 127.0.0.1:" + std::to_string(dead.port()) + " (using TCP)\n",
         upnp::AttemptStep::control_connect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upnp::TracedAttempt attempt;
        // Five attempts would need about 4 s of pauses alone, so the 2 s budget is sure to run out
        // before the retries do.
        UPNPNAT client = ready_client(5);
        UpnpnatInspector::set_service(client, wanip1, c.control_url);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.add_port_mapping("VORSK", "192.168.1.10", 3658, 3658, "UDP", 86400));
        EXPECT_LT(seconds_since(start), 3.0);
        // The text says what failed, not that time ran out. Just the attempt's record tells a
        // deadline from an ordinary refusal.
        EXPECT_EQ(client.get_last_error(), c.error);
        EXPECT_EQ(UpnpnatInspector::status(client), upnp::failed);
        EXPECT_EQ(attempt.ran_out_in(), c.cut);
    }
}

TEST(SoapControl, NetworkTextInErrorsIsBounded) {
    UPNPNAT client = ready_client();
    // Has no "//", so splitting fails and the URL is quoted in the error, and it is longer than
    // the quoting limit, so the cut shows. The newline still follows the shortened text.
    const std::string long_url(5000, 'a');
    UpnpnatInspector::set_service(client, wanip1, long_url);
    EXPECT_FALSE(client.add_port_mapping("VORSK", "192.168.1.10", 3658, 3658, "UDP", 86400));
    const std::string error = client.get_last_error();
    EXPECT_EQ(error, "Fail to parseURl: " + long_url.substr(0, upnp::max_quoted_bytes) + "\n");
    // Format directives in network text are copied, never interpreted.
    UpnpnatInspector::set_service(client, wanip1, "%s%n%x");
    EXPECT_FALSE(client.del_port_mapping(1, "UDP"));
    EXPECT_STREQ(client.get_last_error(), "Fail to parseURl: %s%n%x\n");
}
