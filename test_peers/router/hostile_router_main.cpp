// hostile_router: one of the fake routers of hostile_routers.h, for trying programs against it.
//   hostile_router NAME     start it, print "ready", serve until standard input closes
//   hostile_router --list   print every name with what the router does
// SSDP is answered on loopback only: run it inside the namespace of netns_run.sh.
#include <cstdio>
#include <string>

#include "hostile_routers.h"

int main(int argc, char** argv) {
    const std::string name = argc == 2 ? argv[1] : "";
    if (name == "--list") {
        for (const test_peers::HostileBehaviour& behaviour : test_peers::router_behaviours())
            std::printf("%-14s %s\n", behaviour.name, behaviour.what);
        return 0;
    }
    const test_peers::HostileBehaviour* behaviour = test_peers::find_router_behaviour(name);
    if (behaviour == nullptr) {
        std::fprintf(stderr, "usage: hostile_router NAME | --list\n");
        return 2;
    }
    auto router = behaviour->start();
    if (!router->ready()) {
        std::fprintf(stderr, "hostile_router: could not open its sockets (SSDP needs the test namespace)\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char sink[256];
    while (std::fgets(sink, sizeof sink, stdin) != nullptr) {
    }
    return 0;
}
