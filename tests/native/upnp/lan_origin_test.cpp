// Search answers from a device on a LAN made for the run (lan_pair_run.sh): the device answers
// from its own address, 192.168.240.1, and its description URL names another place. Nothing
// may connect there: not this machine's loopback, not another LAN host (192.168.240.2), not a
// public address (11.22.33.44); a host name, port 0 and a line feed are not used either. The
// same device naming itself is found, so the rows cannot pass for want of a working LAN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "descriptions.h"
#include "device_namespace.h"
#include "fake_router.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"

using test_peers::FakeHttpServer;
using test_peers::FakeSsdpResponder;
using test_peers::HttpReply;
using namespace upnp_fixtures;

namespace {

constexpr std::uint32_t device_address = 0xC0A8F001;      // 192.168.240.1
constexpr std::uint32_t other_lan_host = 0xC0A8F002;      // 192.168.240.2, in the device's namespace
constexpr std::uint32_t public_address = 0x0B16212C;      // 11.22.33.44, in the device's namespace

std::string gateway_reply() { return http_ok(gateway(service(wanip1, "/ctl/IPConn"))); }

}  // namespace

TEST(LanOrigin, OnlyTheDeviceThatAnsweredIsAsked) {
    ASSERT_NE(std::getenv("LAN_DEVICE_NS"), nullptr) << "run through test_peers/router/lan_pair_run.sh";
    // Traps: a description server wherever a hostile answer may point. Loopback is this machine's.
    FakeHttpServer loopback_trap(HttpReply{gateway_reply()});
    std::unique_ptr<FakeHttpServer> device, lan_trap, public_trap;
    {
        InDeviceNamespace in_device;
        ASSERT_TRUE(in_device.entered());
        device = std::make_unique<FakeHttpServer>(HttpReply{gateway_reply()}, device_address);
        lan_trap = std::make_unique<FakeHttpServer>(HttpReply{gateway_reply()}, other_lan_host);
        public_trap = std::make_unique<FakeHttpServer>(HttpReply{gateway_reply()}, public_address);
    }
    ASSERT_NE(loopback_trap.port(), 0);
    ASSERT_NE(device->port(), 0);
    ASSERT_NE(lan_trap->port(), 0);
    ASSERT_NE(public_trap->port(), 0);
    const std::string port = std::to_string(device->port());

    const struct {
        const char* what;
        std::string location;
        bool found;
    } cases[] = {
        {"the device itself", device->url("/rootDesc.xml"), true},
        {"this machine's loopback", loopback_trap.url("/rootDesc.xml"), false},
        {"another LAN host", lan_trap->url("/rootDesc.xml"), false},
        {"a public address", public_trap->url("/rootDesc.xml"), false},
        {"a host name", "http://router.lan:" + port + "/rootDesc.xml", false},
        {"the device as 3232297985", "http://3232297985:" + port + "/rootDesc.xml", false},
        {"port 0", "http://192.168.240.1:0/rootDesc.xml", false},
        {"a line feed", device->url("/rootDesc.xml\nX: y"), false},
    };
    int device_connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakeSsdpResponder> ssdp;
        {
            InDeviceNamespace in_device;
            ssdp = std::make_unique<FakeSsdpResponder>(
                std::vector<FakeSsdpResponder::Answer>{{test_peers::ssdp_answer(c.location)}}, device_address);
        }
        ASSERT_TRUE(ssdp->ready());
        UPNPNAT client;
        client.init(1, 10);
        EXPECT_EQ(client.discovery(), c.found);
        EXPECT_FALSE(ssdp->searches().empty());  // the search reached the device, and it answered
        if (c.found) {
            EXPECT_EQ(upnp::UpnpnatInspector::control_url(client), device->url("/ctl/IPConn"));
            ++device_connections;
        } else {
            // A refused answer does not even become the candidate that a report would name.
            EXPECT_TRUE(upnp::UpnpnatInspector::describe_url(client).empty());
        }
        EXPECT_EQ(device->connections(), device_connections);
        EXPECT_EQ(loopback_trap.connections(), 0);
        EXPECT_EQ(lan_trap->connections(), 0);
        EXPECT_EQ(public_trap->connections(), 0);
    }
}
