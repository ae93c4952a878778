// Only the device that answered: strict dotted quads, the bytes a URL may hold, the description
// URL against the answer's sender, and where a control request goes. The control requests run
// against loopback fake routers; the answers' senders on a LAN are in lan_origin_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "descriptions.h"
#include "fake_router.h"
#include "upnp/device_origin.h"
#include "upnp/soap_action.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"

using test_peers::FakeHttpServer;
using test_peers::HttpReply;
using upnp::UpnpnatInspector;
using namespace upnp_fixtures;

namespace {

// Addresses are numbers with the first octet in the highest byte: 0xC0 is 192, 0xA8 is 168, then 1
// and 1. The tables below compare parsed URL hosts with them in this form.
constexpr std::uint32_t router = 0xC0A80101;  // 192.168.1.1
constexpr std::uint32_t loopback = 0x7F000001;
constexpr std::uint32_t other_loopback = 0x7F000002;  // a second host on loopback: 127.0.0.2

}  // namespace

// Which texts are dotted quads at all is net::parse_ipv4's (tests/native/net/ipv4_test.cpp).
TEST(DeviceOrigin, UrlHostsAreAddressesOnlyAsStrictDottedQuads) {
    const struct {
        const char* url;
        std::optional<std::uint32_t> address;
    } cases[] = {
        {"http://192.168.1.1:5000/d.xml", router},
        {"http://192.168.001.001:5000/d.xml", std::nullopt},  // zero-padded: inet_addr reads octal
        {"http://127.1:5000/d.xml", std::nullopt},
        {"http://router.lan/d.xml", std::nullopt},
        {"http://192.168.1.1:5000", std::nullopt},            // no path: the URL does not split
    };
    // Comparing optionals checks both whether an address was found and which one it is.
    for (const auto& c : cases) EXPECT_EQ(upnp::url_host_address(c.url), c.address) << c.url;
}

// Each bad text is appended to a base that the first check accepts with a longer path and query,
// so a refusal can only come from the added bytes. They cover control characters, the space, DEL
// and bytes above 0x7f.
TEST(DeviceOrigin, UrlsWithBytesThatChangeARequestAreUnsafe) {
    const std::string base = "http://192.168.1.1:5000/ctl";
    EXPECT_TRUE(upnp::url_bytes_safe(base + "/IPConn?x=1&y=%20~"));
    // The NUL is built by count because a plain literal would end at it and give an empty suffix,
    // which would test the base alone.
    for (const std::string& bad : {std::string("\r\nHost: evil"), std::string("\n"), std::string(" x"), std::string("\t"),
                                  std::string(1, '\0'), std::string("\x1b[2J"), std::string("\x07"),
                                  std::string("\x7f"), std::string("\x9b"), std::string("\xc3\xa9")})
        EXPECT_FALSE(upnp::url_bytes_safe(base + bad)) << testing::PrintToString(bad);
}

// A usable row meets several conditions at once: the host is a strict dotted quad equal to the
// sender, the sender is a private or loopback address, the port is a number other than 0, there is
// a path, and no byte is unsafe. Most refused rows break just one of them.
TEST(DeviceOrigin, TheDescriptionUrlMustNameTheSenderOnTheLan) {
    const struct {
        const char* what;
        std::string location;
        std::uint32_t sender;
        bool usable;
    } cases[] = {
        {"the sender itself", "http://192.168.1.1:5000/rootDesc.xml", router, true},
        {"the sender, port 80", "http://192.168.1.1/rootDesc.xml", router, true},
        {"loopback on this machine", "http://127.0.0.1:5000/rootDesc.xml", router, false},
        {"another LAN host", "http://192.168.1.2:5000/rootDesc.xml", router, false},
        {"a public address", "http://8.8.8.8:80/rootDesc.xml", router, false},
        {"a host name", "http://router.lan:5000/rootDesc.xml", router, false},
        {"the sender as 127.1-style text", "http://3232235777:5000/rootDesc.xml", router, false},
        {"the sender zero-padded", "http://192.168.001.001:5000/rootDesc.xml", router, false},
        {"port 0", "http://192.168.1.1:0/rootDesc.xml", router, false},
        {"a port that is no number", "http://192.168.1.1:x/rootDesc.xml", router, false},
        {"a line feed", "http://192.168.1.1:5000/rootDesc.xml\nHost: x", router, false},
        {"a space", "http://192.168.1.1:5000/root Desc.xml", router, false},
        {"no path", "http://192.168.1.1:5000", router, false},
        {"a sender outside the LAN", "http://11.22.33.44:5000/rootDesc.xml", 0x0B16212C, false},
        {"a device on this machine", "http://127.0.0.1:5000/rootDesc.xml", loopback, true},
        {"a private 10/8 device", "http://10.0.0.138:80/d.xml", 0x0A00008A, true},
        {"a private 172.16/12 device", "http://172.31.0.1:80/d.xml", 0xAC1F0001, true},
        {"172.32 is public", "http://172.32.0.1:80/d.xml", 0xAC200001, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upnp::location_names_sender(c.location, c.sender), c.usable) << c.what << ": " << c.location;
}

TEST(DeviceOrigin, RequestsGoToTheDeviceThatDescribedTheService) {
    const struct {
        const char* what;
        std::string url;
        std::uint32_t device;
        bool sent;
        std::string host;
        unsigned short port;
        std::string path;
    } cases[] = {
        {"the device itself", "http://192.168.1.1:5000/ctl/IPConn", router, true, "192.168.1.1", 5000, "/ctl/IPConn"},
        {"another LAN host", "http://192.168.1.9:5000/ctl", router, true, "192.168.1.1", 5000, "/ctl"},
        {"loopback", "http://127.0.0.1:5000/ctl", router, true, "192.168.1.1", 5000, "/ctl"},
        {"a public address", "http://8.8.8.8:80/ctl", router, true, "192.168.1.1", 80, "/ctl"},
        {"a host name", "http://router.lan:49000/ctl", router, true, "192.168.1.1", 49000, "/ctl"},
        {"CR LF", "http://192.168.1.1:5000/ctl HTTP/1.1\r\nHost: x\r\n\r\nPOST /x", router, false, "", 0, ""},
        {"a space", "http://192.168.1.1:5000/c tl", router, false, "", 0, ""},
        {"port 0", "http://192.168.1.1:0/ctl", router, false, "", 0, ""},
        {"no device known, LAN host", "http://127.0.0.1:5000/ctl", 0, true, "127.0.0.1", 5000, "/ctl"},
        {"no device known, host name", "http://router.lan:5000/ctl", 0, false, "", 0, ""},
        {"no device known, public", "http://8.8.8.8:5000/ctl", 0, false, "", 0, ""},
        {"no device known, 127.1", "http://127.1:5000/ctl", 0, false, "", 0, ""},
        {"no device known, zero-padded", "http://127.000.000.001:5000/ctl", 0, false, "", 0, ""},
        {"zero-padded device named", "http://192.168.001.001:5000/ctl", router, true, "192.168.1.1", 5000, "/ctl"},
    };
    for (const auto& c : cases) {
        std::string host, path;
        unsigned short port = 0;
        // A mismatch ends the whole test here, so the rows after it are not run.
        ASSERT_EQ(upnp::request_target(c.url, c.device, host, port, path), c.sent) << c.what;
        // For a refused URL only the return value is checked; the empty host and path and the zero
        // port in those rows are fillers.
        if (!c.sent) continue;
        EXPECT_EQ(host, c.host) << c.what;
        EXPECT_EQ(port, c.port) << c.what;
        EXPECT_EQ(path, c.path) << c.what;
    }
}

// The reading is deliberately literal: the status must be 200, the scheme is matched in lower
// case, and the URL has to be closed by CR LF.
TEST(DeviceOrigin, TheSearchAnswerIsReadAsTheGameReadsIt) {
    EXPECT_EQ(upnp::ssdp_location(test_peers::ssdp_answer("http://192.168.1.1:5000/d.xml")),
              std::optional<std::string>("http://192.168.1.1:5000/d.xml"));
    EXPECT_EQ(upnp::ssdp_location("HTTP/1.1 200 OK\r\nX: http://a/b\r\nLOCATION: http://c/d\r\n"),
              std::optional<std::string>("http://a/b"));  // the first "http://" wherever it stands
    EXPECT_EQ(upnp::ssdp_location("HTTP/1.1 404 Not Found\r\nLOCATION: http://c/d\r\n"), std::nullopt);
    EXPECT_EQ(upnp::ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: HTTP://c/d\r\n"), std::nullopt);
    // A bare line feed does not end the URL, so this answer yields nothing although its scheme and
    // status are fine.
    EXPECT_EQ(upnp::ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: http://c/d\n"), std::nullopt);
}

// The game's control request, after a walk of a description fetched from a loopback device, for
// control URLs that name another host or carry bytes that would change the request. Another
// host is a trap on 127.0.0.2 at the device's own port: nothing may reach it, and a request
// that is sent at all reaches the device.
TEST(DeviceOrigin, ControlRequestsReachOnlyTheDeviceAndOnlyAsBuilt) {
    // Made before the device servers because each of them takes over its port number. It would
    // answer 200 OK, so a request that strayed here would look like a success to the client and
    // show up only in the connection count.
    FakeHttpServer trap(HttpReply{test_peers::http_response("200 OK", "<ok/>")}, other_loopback);
    ASSERT_NE(trap.port(), 0);
    const std::string trap_url = trap.url("/ctl");
    const struct {
        const char* what;
        std::string control_url;  // "{trap}" stands for the trap's URL
        // False means the request is refused before anything is sent, so the device sees the
        // description's GET and nothing more.
        bool reaches_device;
    } cases[] = {
        {"relative", "/ctl/IPConn", true},
        {"another host", "{trap}", true},
        {"CR LF and a second request",
         "/ctl HTTP/1.1\r\nHOST: x\r\nContent-Length: 0\r\n\r\nPOST /evil HTTP/1.1\r\nHOST: x\r\n\r\n", false},
        {"a space", "/ctl IPConn", false},
        {"another host with CR LF", "{trap}\r\nX: y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string control_url = c.control_url;
        const std::size_t at = control_url.find("{trap}");
        // Six is the length of the placeholder, so any text after it survives: the last row
        // becomes the trap's URL followed by CR LF and "X: y".
        if (at != std::string::npos) control_url.replace(at, 6, trap_url);
        const std::string description = http_ok(gateway(service(wanip1, control_url)));
        // The device listens on 127.0.0.1 at the trap's port, so a request sent to the device
        // at the port the URL names reaches it.
        FakeHttpServer device(HttpReply{"", test_peers::ReplyMode::close_after_reply, {}, 0,
                                        [&description](const std::string& request) {
                                            // Searching backwards from position 0 makes this a
                                            // test for the start of the request, so a GET receives
                                            // the description and the control POSTs a plain
                                            // success. The description is captured by reference,
                                            // which holds because it is declared before the device
                                            // and so outlives it.
                                            return request.rfind("GET ", 0) == 0
                                                       ? description
                                                       : test_peers::http_response("200 OK", "<ok/>");
                                        }},
                              loopback, trap.port());
        ASSERT_NE(device.port(), 0);
        UPNPNAT client;
        client.init(1, 10);
        // The walk has to come first, since it is what gives the client the control URL that the
        // mapping request uses.
        ASSERT_TRUE(UpnpnatInspector::fetch_and_walk(client, device.url("/rootDesc.xml")));
        const bool mapped = client.add_port_mapping("VORSK", "192.168.1.10", 3658, 3658, "UDP", 86400);
        // The device's bare 200 OK with a placeholder body is enough for the mapping to count as
        // made, so this result follows from whether the request was sent.
        EXPECT_EQ(mapped, c.reaches_device);
        const auto requests = device.requests();
        // Stopping on a wrong count also guards the index below, which would otherwise read past
        // the end.
        ASSERT_EQ(requests.size(), c.reaches_device ? 2u : 1u);  // the description's GET first
        if (c.reaches_device) {
            // The prefix fits both /ctl/IPConn from the relative row and /ctl from the trap's URL.
            EXPECT_EQ(requests[1].rfind("POST /ctl", 0), 0u);
            // Trap and device share a port, so the address in this header is what shows that the
            // named host was replaced by the device.
            EXPECT_NE(requests[1].find("\r\nHOST: 127.0.0.1:" + std::to_string(trap.port()) + "\r\n"),
                      std::string::npos);
        } else {
            EXPECT_STREQ(client.get_last_error(), ("Fail to parseURl: " + UpnpnatInspector::control_url(client) + "\n").c_str());
        }
        // Connections are counted instead of requests, so even one opened and closed without
        // sending anything would fail the test.
        EXPECT_EQ(trap.connections(), 0);

        // The fallback's and the doctor's way, through the service the same walk describes.
        upnp::WanService service{wanip1, UpnpnatInspector::control_url(client), "", 1,
                                 upnp::url_host_address(device.url("/")).value_or(0)};
        const upnp::SoapOutcome outcome = upnp::get_external_ip_address(service);
        EXPECT_EQ(outcome.answered, c.reaches_device);
        // The list is read afresh, as the earlier copy predates this call: the GET, the mapping
        // POST and this query make three, while a refused URL leaves the GET alone.
        EXPECT_EQ(device.requests().size(), c.reaches_device ? 3u : 1u);
        EXPECT_EQ(trap.connections(), 0);
    }
}
