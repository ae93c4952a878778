// The description walk's cost against a flood of empty siblings: a gateway description whose
// device or service list holds 1k, 10k or 100k empty entries before the wanted one. Measured
// for the game's walk (UPNPNAT, parse included), the version-2 fallback's walk
// (find_wan_service, parse included), and the parse alone, so the walk's own share shows.
// Also reports the tree's size for the document: the bytes the allocator handed out while the
// tree lived, per byte of document.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "hostile_routers.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"
#include "upnp/wan_service.h"
#include "xml/xml_node.h"

namespace {

using test_peers::FloodPlace;

const std::string describe_url = "http://192.168.1.1:5000/rootDesc.xml";

std::string flood_response(FloodPlace place, int siblings) {
    const std::string body = test_peers::flood_description(place, siblings, "/ctl/IPConn");
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void game_walk(benchmark::State& state, FloodPlace place) {
    const std::string response = flood_response(place, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        UPNPNAT client;
        client.init(1, 10);
        if (!upnp::UpnpnatInspector::walk_description(client, describe_url, response)) state.SkipWithError("walk failed");
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * response.size()));
}

void fallback_walk(benchmark::State& state, FloodPlace place) {
    const std::string response = flood_response(place, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!upnp::find_wan_service(response, describe_url)) state.SkipWithError("walk failed");
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * response.size()));
}

void parse_only(benchmark::State& state, FloodPlace place) {
    const std::string response = flood_response(place, static_cast<int>(state.range(0)));
    double tree_bytes = 0;
    for (auto _ : state) {
        const struct mallinfo2 before = mallinfo2();
        XmlNode root = XmlNode::parse_string(response.c_str());
        const struct mallinfo2 after = mallinfo2();
        tree_bytes = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
        benchmark::DoNotOptimize(root);
    }
    state.counters["tree_bytes_per_doc_byte"] = tree_bytes / static_cast<double>(response.size());
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * response.size()));
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(game_walk, level1, FloodPlace::level1)->Apply(sizes);
BENCHMARK_CAPTURE(game_walk, level2, FloodPlace::level2)->Apply(sizes);
BENCHMARK_CAPTURE(game_walk, level3, FloodPlace::level3)->Apply(sizes);
BENCHMARK_CAPTURE(game_walk, services, FloodPlace::services)->Apply(sizes);
BENCHMARK_CAPTURE(fallback_walk, level1, FloodPlace::level1)->Apply(sizes);
BENCHMARK_CAPTURE(fallback_walk, services, FloodPlace::services)->Apply(sizes);
BENCHMARK_CAPTURE(parse_only, level1, FloodPlace::level1)->Apply(sizes);

BENCHMARK_MAIN();
