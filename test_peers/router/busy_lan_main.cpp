// busy_lan_devices: the six other UPnP devices of a busy home LAN (busy_lan.h) for the scripts.
//   busy_lan_devices INTERFACE_ADDRESS ROUTER_ADDRESS TV NAS PRINTER LIGHT_BRIDGE SPEAKER
// Run in the router's namespace with the five device addresses on its LAN interface: prints one
// "device KIND LOCATION" line each, then "ready", and serves until standard input closes or a
// TERM arrives (a script's later children may hold the input open); then prints
// "searches=N answers=N description_requests=N".
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "busy_lan.h"

namespace {

void on_term(int) {}  // only to end the blocking read below

std::uint32_t parse(const char* text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text, &parsed) == 1 ? ntohl(parsed.s_addr) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s INTERFACE_ADDRESS ROUTER_ADDRESS TV NAS PRINTER LIGHT_BRIDGE SPEAKER\n", argv[0]);
        return 2;
    }
    std::vector<std::uint32_t> addresses;
    for (int n = 3; n < 8; ++n) addresses.push_back(parse(argv[n]));
    test_peers::BusyLan lan(test_peers::busy_lan_devices(addresses, parse(argv[2])), parse(argv[1]));
    if (!lan.ready()) {
        std::fprintf(stderr, "busy_lan_devices: cannot open the devices' sockets\n");
        return 1;
    }
    for (std::size_t n = 0; n < lan.size(); ++n)
        std::printf("device %s %s\n", lan.device(n).kind.c_str(), lan.location(n).c_str());
    std::printf("ready\n");
    std::fflush(stdout);
    // Without SA_RESTART a TERM ends the read with EINTR instead of the program.
    struct sigaction term {};
    term.sa_handler = on_term;
    sigaction(SIGTERM, &term, nullptr);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::printf("searches=%zu answers=%zu description_requests=%d\n", lan.searches(), lan.answers_sent(),
                lan.description_requests());
    return 0;
}
