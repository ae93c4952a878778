// The WAN service walk for IGD versions 1 and 2, and the generic SOAP action: the request it
// sends and how it reads answers and faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "descriptions.h"
#include "fake_router.h"
#include "upnp/soap_action.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"
#include "upnp/wan_service.h"

namespace {

using namespace upnp_fixtures;

// Version-2 type names. The version-1 counterparts, such as wanip1 and wanppp1, come from the
// shared fixtures, so a case can mix versions level by level.
const std::string igd2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
const std::string wan2 = "urn:schemas-upnp-org:device:WANDevice:2";
const std::string wanconn2 = "urn:schemas-upnp-org:device:WANConnectionDevice:2";
const std::string wanip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const std::string wanppp2 = "urn:schemas-upnp-org:service:WANPPPConnection:2";
const std::string describe_url = "http://192.168.77.1:5000/rootDesc.xml";

// Runs the walk over a table of descriptions held in memory, with no router involved. The expected
// type and control URL stay empty where nothing is to be found, since they are not compared then.
TEST(WanServiceWalk, FindsVersionOneAndTwoServices) {
    struct Case {
        const char* name;
        std::string description;
        bool found;
        std::string type;
        std::string control;
    };
    // A connection service of a known type, but under a LAN device. It is used below to show that
    // the service must sit on the path gateway, WAN device, connection device; a search for the
    // service type anywhere in the text would wrongly find it.
    const std::string other_device =
        device("urn:schemas-upnp-org:device:LANDevice:1", "<serviceList>" + service(wanip1, "/lan") + "</serviceList>");
    // An IGD:2 whose first WANDevice has only a common-interface service, the second the connection.
    const std::string two_wan_devices =
        "<root>" +
        device(igd2, "<deviceList>" + device(wan2, "<serviceList>" + service("urn:x:WANCommonInterfaceConfig:1", "/c") +
                                                       "</serviceList>") +
                         device(wan2, "<deviceList>" +
                                          device(wanconn2, "<serviceList>" + service(wanip2, "/ctl/IP2") +
                                                               "</serviceList>") +
                                          "</deviceList>") +
                         "</deviceList>") +
        "</root>";
    // The arguments of gateway() are the services, the URLBase, then the gateway, WAN and
    // connection device types, with version 1 as the default types. Some texts carry an HTTP
    // header and others are bare XML, and the walk has to take both. A URLBase is put before a
    // relative control URL unchanged, so a base ending in "/" and the path "/ctl" give "//ctl"; an
    // absolute control URL ignores the base.
    const std::vector<Case> cases = {
        {"version 1", http_ok(gateway(service(wanip1, "/ctl/IPConn"))), true, wanip1,
         "http://192.168.77.1:5000/ctl/IPConn"},
        {"version 2 throughout", http_ok(gateway(service(wanip2, "/ctl/IPConn"), "", igd2, wan2, wanconn2)), true,
         wanip2, "http://192.168.77.1:5000/ctl/IPConn"},
        {"mixed: IGD 2 over version-1 devices", gateway(service(wanip1, "/a"), "", igd2), true, wanip1,
         "http://192.168.77.1:5000/a"},
        {"mixed: version-2 service under version-1 devices", gateway(service(wanip2, "/b")), true, wanip2,
         "http://192.168.77.1:5000/b"},
        {"PPP listed first, IP preferred", gateway(service(wanppp2, "/ppp") + service(wanip2, "/ip"), "", igd2, wan2, wanconn2),
         true, wanip2, "http://192.168.77.1:5000/ip"},
        {"PPP only", gateway(service(wanppp2, "/ppp"), "", igd2, wan2, wanconn2), true, wanppp2,
         "http://192.168.77.1:5000/ppp"},
        {"URLBase and absolute control", gateway(service(wanip2, "http://10.0.0.1:80/abs"), "http://192.168.1.1:5000/"),
         true, wanip2, "http://10.0.0.1:80/abs"},
        {"URLBase joined as is", gateway(service(wanip2, "/ctl"), "http://192.168.1.1:5000/"), true, wanip2,
         "http://192.168.1.1:5000//ctl"},
        {"second WANDevice holds the connection", two_wan_devices, true, wanip2, "http://192.168.77.1:5000/ctl/IP2"},
        {"version 3 is not known", gateway(service("urn:schemas-upnp-org:service:WANIPConnection:3", "/x")), false, "", ""},
        {"a prefix is not a match", gateway(service(wanip2 + "0", "/x")), false, "", ""},
        {"device type in other case", gateway(service(wanip2, "/x"), "", "urn:schemas-upnp-org:device:internetgatewaydevice:2"),
         false, "", ""},
        {"service without control URL",
         gateway("<service><serviceType>" + wanip2 + "</serviceType></service>" + service(wanppp1, "/p")), true, wanppp1,
         "http://192.168.77.1:5000/p"},
        {"connection service only in another device", "<root>" + device(igd2, "<deviceList>" + other_device + "</deviceList>") + "</root>",
         false, "", ""},
        {"not XML", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = upnp::find_wan_service(c.description, describe_url);
        // A mismatch here ends the whole test, not just this case, because the lines below read
        // the result through the optional. The cases that expect nothing leave at the next line.
        ASSERT_EQ(found.has_value(), c.found);
        if (!found) continue;
        EXPECT_EQ(found->service_type, c.type);
        EXPECT_EQ(found->control_url, c.control);
        // The version is the last digit of the type: "WANIPConnection:2" ends in '2', and '2' -
        // '0' is 2. This holds for one-digit versions only.
        EXPECT_EQ(found->version, c.type.back() - '0');
    }
}

// The second walk reads the text that the refused first walk left in the client, not the local
// string. That text must survive the refusal for the version-2 walk to work on it without another
// fetch.
TEST(WanServiceWalk, VersionTwoDescriptionFailsTheVersionOneWalkButNotThisOne) {
    const std::string description = http_ok(gateway(service(wanip2, "/ctl/IPConn"), "", igd2, wan2, wanconn2));
    UPNPNAT client;
    EXPECT_FALSE(upnp::UpnpnatInspector::walk_description(client, describe_url, description));
    EXPECT_TRUE(upnp::find_wan_service(upnp::UpnpnatInspector::description_text(client), describe_url).has_value());
}

TEST(SoapResponse, ReadsStatusFaultAndValues) {
    const std::string ok = test_peers::http_response(
        "200 OK",
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
        "<NewExternalIPAddress>11.22.33.2</NewExternalIPAddress><NewOther></NewOther>"
        "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
    // An element that is present but empty gives a pointer to an empty string, while a missing one
    // gives null. Callers must therefore test the pointer before reading the value, as the
    // assertions here do.
    upnp::SoapOutcome outcome = upnp::parse_soap_response(ok, "GetExternalIPAddress");
    EXPECT_TRUE(outcome.succeeded());
    ASSERT_NE(outcome.value("NewExternalIPAddress"), nullptr);
    EXPECT_EQ(*outcome.value("NewExternalIPAddress"), "11.22.33.2");
    ASSERT_NE(outcome.value("NewOther"), nullptr);
    EXPECT_EQ(*outcome.value("NewOther"), "");
    EXPECT_EQ(outcome.value("NewMissing"), nullptr);

    // UPnP errors come as HTTP 500 with the real reason in the body, so the body has to be read
    // despite the error status. "Answered" and "succeeded" differ here: the router replied, and it
    // said no.
    const std::string fault = test_peers::http_response(
        "500 Internal Server Error",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
        "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
    outcome = upnp::parse_soap_response(fault, "AddPortMapping");
    EXPECT_TRUE(outcome.answered);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcome.http_status, 500);
    EXPECT_EQ(outcome.error_code, 718);
    EXPECT_EQ(outcome.error_description, "ConflictInMappingEntry");

    // A fault without a readable code still fails; a bare error status too.
    outcome = upnp::parse_soap_response(
        test_peers::http_response("200 OK", "<Envelope><Body><Fault><detail/></Fault></Body></Envelope>"), "X");
    // The status is 200, yet the Fault element alone makes this a failure. The error code must not
    // stay 0, or code that looks only at it would take the fault for a success.
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_NE(outcome.error_code, 0);
    outcome = upnp::parse_soap_response("HTTP/1.1 501 Not Implemented\r\n\r\n", "X");
    EXPECT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.http_status, 501);
    EXPECT_FALSE(outcome.succeeded());
    // None of these has a complete status line, so they count as no answer at all, unlike the bare
    // 501 above. In the last one the 200 stands after the line break and must not be picked up
    // from there.
    for (const char* broken : {"", "HTTP/1.1", "HTTP/1.1 2", "garbage 200 OK\r\n\r\n", "HTTP/1.1\r\n 200 OK"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(upnp::parse_soap_response(broken, "X").answered);
    }
}

// Sends the same mapping through the generic SOAP call and through UPNPNAT, each to its own fake
// router, and compares the raw requests byte for byte.
TEST(SoapAction, AddPortMappingSendsTheGamesArgumentsToTheVersionTwoService) {
    const std::string answer = test_peers::http_response(
        "200 OK", "<s:Envelope><s:Body><u:AddPortMappingResponse xmlns:u=\"" + wanip2 +
                      "\"></u:AddPortMappingResponse></s:Body></s:Envelope>");
    test_peers::FakeHttpServer router(test_peers::HttpReply{answer});
    // Filled in by hand, so the action runs without a search or a description walk.
    upnp::WanService service;
    service.service_type = wanip2;
    service.control_url = router.url("/ctl/IPConn");
    service.version = 2;
    const upnp::SoapOutcome outcome =
        upnp::add_port_mapping(service, "VORSK", "192.168.77.10", 3658, 3658, "UDP", 86400);
    EXPECT_TRUE(outcome.succeeded());
    ASSERT_EQ(router.requests().size(), 1u);

    // The same bytes UPNPNAT sends, with the version-2 service type.
    test_peers::FakeHttpServer reference(test_peers::HttpReply{answer});
    UPNPNAT client;
    client.init(1, 10);
    // Puts the service straight into the client, which lets add_port_mapping run without
    // discovery. The version-2 type is one that UPNPNAT's own walk would refuse.
    upnp::UpnpnatInspector::set_service(client, wanip2, reference.url("/ctl/IPConn"));
    ASSERT_TRUE(client.add_port_mapping("VORSK", "192.168.77.10", 3658, 3658, "UDP", 86400));
    ASSERT_EQ(reference.requests().size(), 1u);
    // The two fake routers listen on different ports, so the port in the reference request is
    // swapped for the other one before comparing. Only its first occurrence is replaced;
    // everything else must already match.
    std::string expected = reference.requests()[0];
    const std::string other_port = std::to_string(reference.port());
    expected.replace(expected.find(other_port), other_port.size(), std::to_string(router.port()));
    EXPECT_EQ(router.requests()[0], expected);
    // Checked on the reference text, which the comparison above has shown equal to the other
    // request, so both are covered.
    EXPECT_NE(expected.find("SOAPACTION:\"" + wanip2 + "#AddPortMapping\""), std::string::npos);
    EXPECT_NE(expected.find("<NewLeaseDuration>86400</NewLeaseDuration>"), std::string::npos);
}

TEST(SoapAction, EscapesValuesAndReadsRefusals) {
    const std::string refusal = test_peers::http_response(
        "500 Internal Server Error",
        "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>606</errorCode>"
        "<errorDescription>Action not authorized</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
    test_peers::FakeHttpServer router(test_peers::HttpReply{refusal});
    upnp::WanService service;
    service.service_type = wanip2;
    service.control_url = router.url("/ctl");
    // The value holds all three characters that need escaping in XML text. The ampersand has to be
    // handled first or in the same pass: done last, it would turn "&lt;" into "&amp;lt;".
    const upnp::SoapOutcome outcome = upnp::soap_action(service, "GetSpecificPortMappingEntry", {{"NewProtocol", "<U&DP>"}});
    EXPECT_EQ(outcome.error_code, 606);
    EXPECT_EQ(outcome.error_description, "Action not authorized");
    ASSERT_EQ(router.requests().size(), 1u);
    EXPECT_NE(router.requests()[0].find("<NewProtocol>&lt;U&amp;DP&gt;</NewProtocol>\r\n"), std::string::npos);

    // Nothing listens on this port, so the connection fails and the outcome is "not answered",
    // which a caller can tell apart from a refusal such as the 606 above. A control URL that
    // cannot be parsed ends the same way.
    service.control_url = "http://127.0.0.1:" + std::to_string(test_peers::refused_port()) + "/ctl";
    EXPECT_FALSE(upnp::get_external_ip_address(service).answered);
    service.control_url = "not a url";
    EXPECT_FALSE(upnp::get_external_ip_address(service).answered);
}

}  // namespace
