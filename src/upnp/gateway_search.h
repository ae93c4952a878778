// A search for the home router that runs beside UPNPNAT's own: the root-device search reads
// five answers at most, and on a LAN full of televisions, storage boxes and printers those five
// may all come from devices that are not a gateway. This one asks for a gateway by name (the IGD
// device and WAN connection service types), by multicast and by unicast to the default gateway,
// takes each description URL once, tries the default gateway's answers before the others and
// walks each description for a WAN connection service of version 1 or 2.
//
// Every answer obeys the same LAN-origin rules as UPNPNAT's search (device_origin.h), every wait
// draws on the thread's current net::Attempt and is cut into short slices so that a stop request
// is seen at once, and the number of answers and bytes kept is bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "upnp/wan_service.h"

namespace upnp {

// The search types that name a gateway, in the order they are sent.
extern const char* const gateway_search_types[5];

// One M-SEARCH for `search_type`, addressed to `host` ("239.255.255.250:1900" for the group, the
// gateway's "a.b.c.d:1900" for the unicast search, which carries no MX).
std::string gateway_search_request(const std::string& search_type, const std::string& host, bool multicast);

struct GatewayAnswer {
    std::string location;
    std::uint32_t sender = 0;  // host order
};

// The answers worth a description fetch: each LOCATION once, only those that pass the LAN-origin
// rules, the default gateway's before everyone else's (each group in the order they came).
class GatewayCandidates {
public:
    static constexpr std::size_t max_kept = 32;

    explicit GatewayCandidates(std::uint32_t gateway) : gateway_(gateway) {}

    // Reads one datagram from `sender`. True when it is kept as a new candidate.
    bool offer(const std::string& datagram, std::uint32_t sender);
    // The next candidate to try (removed from the queue), or nullopt.
    std::optional<GatewayAnswer> next();
    bool gateway_waiting() const { return !from_gateway_.empty(); }
    bool waiting() const { return !from_gateway_.empty() || !from_others_.empty(); }

    std::size_t refused() const { return refused_; }
    std::size_t duplicates() const { return duplicates_; }

private:
    std::uint32_t gateway_;
    std::vector<std::string> seen_;
    std::vector<GatewayAnswer> from_gateway_;
    std::vector<GatewayAnswer> from_others_;
    std::size_t refused_ = 0;
    std::size_t duplicates_ = 0;
};

struct GatewaySearchPlan {
    std::uint32_t gateway = 0;                // the default gateway (0: none known)
    std::uint32_t multicast_interface = 0;    // this machine's address toward it (0: unknown)
    std::uint32_t group = 0xEFFFFFFA;         // 239.255.255.250
    unsigned short port = 1900;

    // The plan for this machine: net::default_gateway() and the address toward it.
    static GatewaySearchPlan toward_default_gateway();
};

struct GatewaySearchOutcome {
    std::optional<WanService> service;
    std::string describe_url;                // where the service was described
    bool from_default_gateway = false;       // described by the default gateway itself
    std::vector<std::string> tried;          // description URLs fetched, in order
    std::size_t answers = 0;                 // datagrams read
    std::size_t refused = 0;                 // answers that broke the LAN-origin rules
    std::size_t duplicates = 0;              // answers naming a LOCATION already seen
};

// The whole search on the calling thread: sends the searches, then reads answers and fetches and
// walks descriptions until a service is found, `stop` is set, or the thread's current attempt
// (or one of its own) runs out.
// `promising`, when given, tells while the search has an answer waiting to be tried or a
// description under way.
GatewaySearchOutcome search_gateway(const GatewaySearchPlan& plan, const std::atomic<bool>& stop,
                                    std::atomic<bool>* promising = nullptr);

// The same search on a thread of its own, started by the constructor with what is left of the
// deadline of the attempt current on the constructing thread (or the full attempt budget), and
// always stopped and joined by the destructor at the latest. Every wait of the thread is at most
// a short slice, so joining returns promptly.
class GatewaySearch {
public:
    explicit GatewaySearch(const GatewaySearchPlan& plan);
    // Toward this machine's default gateway, looked up on the search thread.
    GatewaySearch();
    ~GatewaySearch();
    GatewaySearch(const GatewaySearch&) = delete;
    GatewaySearch& operator=(const GatewaySearch&) = delete;

    // Waits up to `wait_ms` for the search to end on its own, then stops it and joins: what it
    // found (nothing when it found nothing in time).
    GatewaySearchOutcome finish(int wait_ms);
    // The same, but waits only while the search has an answer to try or a description under
    // way: one that has heard from no gateway by now is not worth the caller's time.
    GatewaySearchOutcome finish_if_promising(int wait_ms);
    // True once the search has ended with a service that the default gateway described at
    // `describe_url` (without waiting).
    bool found_at_gateway(const std::string& describe_url);

private:
    void start(std::optional<GatewaySearchPlan> plan);

    std::atomic<bool> stop_{false};
    std::atomic<bool> promising_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    GatewaySearchOutcome outcome_;
    std::thread thread_;
};

}  // namespace upnp
