#include "upnp/gateway_search.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/attempt_deadline.h"
#include "net/default_gateway.h"
#include "net/ipv4.h"
#include "net/socket_layer.h"
#include "upnp/device_origin.h"
#include "upnp/http_exchange.h"

namespace upnp {

const char* const gateway_search_types[5] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

namespace {

// No wait of the search thread is longer, so a stop request is seen within it.
constexpr int slice_ms = 20;
// Answers from other devices wait this long after the searches went out for the gateway's own
// answer, which is tried first; a gateway that answers at once is tried at once.
constexpr int gateway_head_start_ms = 300;
// A search answer is a few hundred bytes; anything longer is not one.
constexpr std::size_t datagram_bytes = 2048;
// A device description is a few kilobytes; a gateway's with every service rarely reaches 30.
constexpr std::size_t max_description_bytes = 256 * 1024;
// Searches are small and local: resending the group ones once covers a lost datagram.
constexpr int search_rounds = 2;
constexpr int search_round_gap_ms = 500;
constexpr int max_datagrams_per_read = 256;

sockaddr_in ipv4(std::uint32_t address, unsigned short port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

bool set_multicast_interface(net::SocketHandle socket, std::uint32_t address) {
    in_addr interface_address{};
    interface_address.s_addr = htonl(address);
    return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&interface_address),
                      sizeof interface_address) == 0;
}

void send_to(net::SocketHandle socket, const std::string& datagram, std::uint32_t address, unsigned short port) {
    const sockaddr_in destination = ipv4(address, port);
    sendto(socket, datagram.data(), static_cast<int>(datagram.size()), 0,
           reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

void send_searches(net::SocketHandle socket, const GatewaySearchPlan& plan) {
    const std::string group_host = net::format_ipv4(plan.group) + ":" + std::to_string(plan.port);
    std::vector<std::string> group_searches;
    for (const char* type : gateway_search_types) group_searches.push_back(gateway_search_request(type, group_host, true));
    // The system's choice of interface first, then the one toward the gateway: a VPN or virtual
    // adapter can hold the group route and swallow the first.
    for (const std::string& search : group_searches) send_to(socket, search, plan.group, plan.port);
    if (plan.multicast_interface != 0 && set_multicast_interface(socket, plan.multicast_interface)) {
        for (const std::string& search : group_searches) send_to(socket, search, plan.group, plan.port);
    }
    if (plan.gateway != 0) {
        const std::string gateway_host = net::format_ipv4(plan.gateway) + ":" + std::to_string(plan.port);
        for (const char* type : gateway_search_types)
            send_to(socket, gateway_search_request(type, gateway_host, false), plan.gateway, plan.port);
    }
}

// A wait of at most one slice and never past the deadline; false when the deadline has come.
int slice(const net::Attempt& attempt) { return attempt.allowance_ms(slice_ms); }

// Connects to address:port within the attempt, watching `stop` between slices.
bool connect_sliced(net::Socket& socket, std::uint32_t address, unsigned short port, const net::Attempt& attempt,
                    const std::atomic<bool>& stop) {
    socket.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket.valid() || !net::set_non_blocking(socket.get(), true)) return false;
    const sockaddr_in destination = ipv4(address, port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == 0) return true;
    if (!net::last_error_would_block()) return false;
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(net::exchange_limits().connect_timeout_ms);
    while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
        const int wait_ms = slice(attempt);
        if (wait_ms <= 0) return false;
        const int ready = net::wait_writable(socket.get(), wait_ms);
        if (ready < 0) return false;
        if (ready == 0) continue;
        int error = 0;
#ifdef _WIN32
        int length = sizeof error;
#else
        socklen_t length = sizeof error;
#endif
        getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        return error == 0;
    }
    return false;
}

// GET of the description at `url` (already checked against its sender): the whole answer, or ""
// when the device, the size cap, the deadline or a stop request ended it first.
std::string fetch_description(const std::string& url, const net::Attempt& attempt, const std::atomic<bool>& stop) {
    std::string host;
    std::string path;
    unsigned short port = 0;
    if (!request_target(url, 0, host, port, path)) return "";
    const std::optional<std::uint32_t> address = net::parse_ipv4(host);
    net::Socket socket;
    if (!address || !connect_sliced(socket, *address, port, attempt, stop)) return "";

    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size() && !stop.load()) {
        const int wait_ms = slice(attempt);
        if (wait_ms <= 0) return "";
        const int ready = net::wait_writable(socket.get(), wait_ms);
        if (ready < 0) return "";
        if (ready == 0) continue;
        const int now = net::send_bytes(socket.get(), request.data() + sent, request.size() - sent);
        if (now <= 0) return "";
        sent += static_cast<std::size_t>(now);
    }

    std::string response;
    std::vector<char> piece(16 * 1024);
    const int silence_ms = net::exchange_limits().silence_timeout_ms;
    auto last_byte = std::chrono::steady_clock::now();
    while (!stop.load()) {
        const int wait_ms = slice(attempt);
        if (wait_ms <= 0) return "";
        const int ready = net::wait_readable(socket.get(), wait_ms);
        if (ready < 0) return "";
        if (ready == 0) {
            if (std::chrono::steady_clock::now() - last_byte > std::chrono::milliseconds(silence_ms)) return "";
            continue;
        }
        const int received = net::receive(socket.get(), piece.data(), piece.size());
        if (received == 0) return response;  // the device closed: the answer is whole
        if (received < 0) {
            if (net::last_error_would_block()) continue;
            return "";
        }
        response.append(piece.data(), static_cast<std::size_t>(received));
        if (response.size() > max_description_bytes) return "";
        if (http_response_complete(response)) return response;
        last_byte = std::chrono::steady_clock::now();
    }
    return "";
}

// Reads every datagram waiting on the socket (none when it is empty) into the candidates.
void take_answers(net::SocketHandle socket, GatewayCandidates& candidates, GatewaySearchOutcome& outcome,
                  std::vector<char>& buffer) {
    // Bounded, so that no flood of answers keeps the search from its fetches.
    for (int datagrams = 0; datagrams < max_datagrams_per_read; ++datagrams) {
        sockaddr_in sender{};
        const int received = net::receive_datagram(socket, buffer.data(), buffer.size() - 1, &sender);
        if (received < 0) {
            if (net::last_error_would_block()) return;
            continue;  // too long to be an answer, or an error report for one datagram
        }
        ++outcome.answers;
        candidates.offer(std::string(buffer.data(), static_cast<std::size_t>(received)), ntohl(sender.sin_addr.s_addr));
    }
}

}  // namespace

std::string gateway_search_request(const std::string& search_type, const std::string& host, bool multicast) {
    std::string request = "M-SEARCH * HTTP/1.1\r\nHOST: " + host + "\r\nMAN: \"ssdp:discover\"\r\n";
    // A unicast search is answered at once; the group's answers are spread over MX seconds.
    if (multicast) request += "MX: 1\r\n";
    request += "ST: " + search_type + "\r\n\r\n";
    return request;
}

bool GatewayCandidates::offer(const std::string& datagram, std::uint32_t sender) {
    const std::optional<std::string> location = ssdp_location(datagram);
    if (!location || !location_names_sender(*location, sender)) {
        ++refused_;
        return false;
    }
    if (std::find(seen_.begin(), seen_.end(), *location) != seen_.end()) {
        ++duplicates_;
        return false;
    }
    if (seen_.size() >= max_kept) return false;
    seen_.push_back(*location);
    (sender == gateway_ && gateway_ != 0 ? from_gateway_ : from_others_).push_back(GatewayAnswer{*location, sender});
    return true;
}

std::optional<GatewayAnswer> GatewayCandidates::next() {
    for (std::vector<GatewayAnswer>* queue : {&from_gateway_, &from_others_}) {
        if (queue->empty()) continue;
        GatewayAnswer answer = std::move(queue->front());
        queue->erase(queue->begin());
        return answer;
    }
    return std::nullopt;
}

GatewaySearchPlan GatewaySearchPlan::toward_default_gateway() {
    GatewaySearchPlan plan;
    plan.gateway = net::default_gateway();
    if (plan.gateway != 0) plan.multicast_interface = net::local_address_toward(plan.gateway);
    return plan;
}

GatewaySearchOutcome search_gateway(const GatewaySearchPlan& plan, const std::atomic<bool>& stop,
                                    std::atomic<bool>* promising) {
    net::AttemptScope scope;
    const net::Attempt& attempt = scope.attempt();
    GatewaySearchOutcome outcome;
    net::start_up();
    net::Socket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket.valid() || !net::set_non_blocking(socket.get(), true)) return outcome;

    GatewayCandidates candidates(plan.gateway);
    std::vector<char> buffer(datagram_bytes);
    const auto started = std::chrono::steady_clock::now();
    auto since_start = [&started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    int rounds_sent = 0;
    while (!stop.load() && !attempt.out_of_time()) {
        if (rounds_sent < search_rounds && since_start() >= rounds_sent * search_round_gap_ms) {
            send_searches(socket.get(), plan);
            ++rounds_sent;
        }
        take_answers(socket.get(), candidates, outcome, buffer);
        if (promising) promising->store(candidates.waiting());
        // The gateway's answers go first; the others wait for its head start.
        if (candidates.gateway_waiting() || since_start() >= gateway_head_start_ms) {
            if (std::optional<GatewayAnswer> candidate = candidates.next()) {
                if (promising) promising->store(true);  // its description is under way
                outcome.tried.push_back(candidate->location);
                const std::string description = fetch_description(candidate->location, attempt, stop);
                if (!description.empty()) {
                    if (std::optional<WanService> service = find_wan_service(description, candidate->location)) {
                        outcome.service = std::move(service);
                        outcome.describe_url = candidate->location;
                        outcome.from_default_gateway = plan.gateway != 0 && candidate->sender == plan.gateway;
                        break;
                    }
                }
                continue;
            }
        }
        const int wait_ms = slice(attempt);
        if (wait_ms > 0) net::wait_readable(socket.get(), wait_ms);
    }
    outcome.refused = candidates.refused();
    outcome.duplicates = candidates.duplicates();
    return outcome;
}

GatewaySearch::GatewaySearch(const GatewaySearchPlan& plan) { start(plan); }

GatewaySearch::GatewaySearch() { start(std::nullopt); }

void GatewaySearch::start(std::optional<GatewaySearchPlan> plan) {
    thread_ = std::thread([this, plan, left = net::left_of_current_attempt()] {
        // The thread's own attempt ends with the starter's deadline.
        net::Attempt attempt{left};
        GatewaySearchOutcome outcome =
            search_gateway(plan ? *plan : GatewaySearchPlan::toward_default_gateway(), stop_, &promising_);
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_ = std::move(outcome);
        done_ = true;
        ended_.notify_all();
    });
}

GatewaySearch::~GatewaySearch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

GatewaySearchOutcome GatewaySearch::finish_if_promising(int wait_ms) {
    // Nothing to try: the caller's other ways get the time instead.
    return finish(promising_.load() ? wait_ms : 0);
}

bool GatewaySearch::found_at_gateway(const std::string& describe_url) {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_ && outcome_.service && outcome_.from_default_gateway && outcome_.describe_url == describe_url;
}

GatewaySearchOutcome GatewaySearch::finish(int wait_ms) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, std::chrono::milliseconds(std::max(0, wait_ms)), [this] { return done_; });
    }
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

}  // namespace upnp
