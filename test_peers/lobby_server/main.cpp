// lobby_server ADDRESS DATAGRAM [TIMEOUT_MS]
// Sends one datagram (probe, other, short, empty, long) to ADDRESS:9901 and reports by exit code:
//   0 the right answer came back from port 9901
//   1 no answer within the time-out (default 3000 ms)
//   2 an answer with the wrong value or length
//   3 the right answer from another port
//   4 usage or socket error
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lobby_server/lobby_probe.h"
#include "online/lobby_protocol.h"
#include "online/online_constants.h"

int main(int argc, char** argv) {
    std::string datagram;
    if (argc < 3 || !peers::find_probe_datagram(argv[2], datagram)) {
        std::fprintf(stderr, "usage: %s ADDRESS probe|other|short|empty|long [TIMEOUT_MS]\n", argv[0]);
        return 4;
    }
    int timeout_ms = argc > 3 ? std::atoi(argv[3]) : 3000;
    peers::ProbeResult result = peers::send_probe(argv[1], online::responder_port, datagram, timeout_ms);
    if (!result.error.empty()) {
        std::printf("error %s\n", result.error.c_str());
        return 4;
    }
    if (!result.answered) {
        std::printf("no answer\n");
        return 1;
    }
    std::printf("answer 0x%08x (%zu bytes) from port %u\n", static_cast<unsigned>(result.answer),
                result.answer_length, static_cast<unsigned>(result.source_port));
    if (result.answer_length != 4 || result.answer != lobby::answer_value) return 2;
    if (result.source_port != online::responder_port) return 3;
    return 0;
}
