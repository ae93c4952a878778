// address_service BIND_ADDRESS PORT REPLY [--stall]
// Serves the named reply (good, line_break, leading_zeros, garbage, long_body, empty, or caller:
// the caller's own address, as the real service answers) to every
// GET until SIGTERM/SIGINT or 120 s pass. Prints "listening PORT" once ready.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "address_service/address_service.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s BIND_ADDRESS PORT REPLY [--stall]\n", argv[0]);
        return 2;
    }
    std::string body;
    bool echo_caller = std::strcmp(argv[3], peers::caller_reply) == 0;
    if (!echo_caller && !peers::find_address_reply(argv[3], body)) {
        std::fprintf(stderr, "unknown reply %s\n", argv[3]);
        return 2;
    }
    bool stall = argc > 4 && std::strcmp(argv[4], "--stall") == 0;
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    peers::AddressService service(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), body, stall, echo_caller);
    if (!service.listening()) {
        std::fprintf(stderr, "cannot listen on %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    std::printf("listening %u\n", static_cast<unsigned>(service.port()));
    std::fflush(stdout);
    for (int tick = 0; tick < 1200 && !stop_requested; ++tick) net::sleep_ms(100);
    std::printf("served %d\n", service.requests_served());
    return 0;
}
