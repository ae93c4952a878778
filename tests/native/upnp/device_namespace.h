// For tests run through test_peers/router/lan_pair_run.sh: switches the calling thread into the
// device's namespace (LAN_DEVICE_NS) while it lives, so that sockets opened then (and threads
// started then) belong to the device and answer from its own addresses.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class InDeviceNamespace {
public:
    InDeviceNamespace() {
        const char* name = std::getenv("LAN_DEVICE_NS");
        own_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = name ? ::open(("/var/run/netns/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC) : -1;
        entered_ = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InDeviceNamespace() {
        if (entered_) ::setns(own_, CLONE_NEWNET);
        if (own_ >= 0) ::close(own_);
    }
    InDeviceNamespace(const InDeviceNamespace&) = delete;
    InDeviceNamespace& operator=(const InDeviceNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int own_ = -1;
    bool entered_ = false;
};
