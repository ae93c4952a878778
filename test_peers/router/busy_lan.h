// The other UPnP devices of a busy home LAN: a smart TV, a storage box, a printer, a light
// bridge, a speaker, and the router's own Wi-Fi-setup root device. Each serves a description of
// its own kind over HTTP from its own LAN address and answers every SSDP search at once and
// twice, whatever it asks for (root devices, a gateway device or service), as careless devices
// do, so that their answers come before a real gateway's. None of them is a gateway.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_router.h"
#include "net/socket_layer.h"

namespace test_peers {

struct LanDevice {
    std::string kind;          // tv, nas, printer, light_bridge, speaker, wifi_setup
    std::uint32_t address = 0;  // host order
    std::string description;   // the root description document
};

// The six devices: the first five at `addresses` (five of them), the Wi-Fi-setup device at the
// router's own LAN address.
std::vector<LanDevice> busy_lan_devices(const std::vector<std::uint32_t>& addresses, std::uint32_t router_address);

class BusyLan {
public:
    // Listens for searches to 239.255.255.250 on the interface holding `interface_address`
    // (its own socket bound to the group, beside any other listener such as a router daemon).
    BusyLan(std::vector<LanDevice> devices, std::uint32_t interface_address, int answers_per_search = 2);
    ~BusyLan();
    BusyLan(const BusyLan&) = delete;
    BusyLan& operator=(const BusyLan&) = delete;

    bool ready() const { return ready_; }
    std::size_t size() const { return devices_.size(); }
    const LanDevice& device(std::size_t n) const { return devices_[n]; }
    std::string location(std::size_t n) const;
    std::size_t searches() const { return searches_.load(); }
    std::size_t answers_sent() const { return answers_.load(); }
    // Description fetches the devices served, all together.
    int description_requests() const;

private:
    void serve();

    std::vector<LanDevice> devices_;
    int answers_per_search_;
    net::Socket listener_;
    std::vector<net::Socket> senders_;  // one per device, bound to its address
    std::vector<std::unique_ptr<FakeHttpServer>> servers_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> searches_{0};
    std::atomic<std::size_t> answers_{0};
    std::thread thread_;
};

// The search target of an M-SEARCH ("" when it names none).
std::string search_target(const std::string& search);

}  // namespace test_peers
