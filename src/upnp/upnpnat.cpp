#include "upnp/upnpnat.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "net/ipv4.h"
#include "upnp/attempt_trace.h"
#include "upnp/device_origin.h"
#include "upnp/http_exchange.h"
#include "upnp/soap_action.h"
#include "upnp/ssdp_search.h"
#include "upnp/wan_service.h"
#include "xml/xml_node.h"

namespace {

using upnp::ssdp_group;
using upnp::ssdp_port;
using upnp::ssdp_search;
using upnp::ssdp_search_lower_case;

// One receive attempt of the search waits this long for an answer.
constexpr int ssdp_wait_ms = 1000;
constexpr unsigned retry_pause_ms = 1000;
constexpr std::size_t datagram_buffer_bytes = 102401;

const char internet_gateway_device[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const char wan_device[] = "urn:schemas-upnp-org:device:WANDevice:1";
const char wan_connection_device[] = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
const char wan_ip_service[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char wan_ppp_service[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

struct WalkLevel {
    const char* wanted_type;
    const char* no_device_list_text;  // only levels 2 and 3 look for a deviceList
    const char* no_device_text;
};

const WalkLevel walk_levels[] = {
    {internet_gateway_device, nullptr,
     "Fail to find device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n"},
    {wan_device, " Fail to find deviceList of device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n",
     "Fail to find device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n"},
    {wan_connection_device, " Fail to find deviceList of device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n",
     "Fail to find device \"urn:schemas-upnp-org:device:WANConnectionDevice:1\"\n"},
};

const char no_service_list_text[] = " Fail to find serviceList of device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n";
const char no_service_text[] = "can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service.\n";
const char no_root_text[] =
    "The device descripe XML file is not a valid XML file. Cann't find root element.\n";
const char no_base_text[] = "Fail to get base_URL from XMLNode \"URLBase\" or describe_url.\n";

// The walk looks at the clock once per this many list entries: often enough that no list
// holds the thread noticeably past the deadline, rarely enough to cost nothing.
constexpr int walk_clock_stride = 256;

bool text_equals(const char* text, const char* wanted) { return text != nullptr && std::strcmp(text, wanted) == 0; }

std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

UPNPNAT::UPNPNAT() = default;
UPNPNAT::UPNPNAT(const UPNPNAT& other) = default;
UPNPNAT& UPNPNAT::operator=(const UPNPNAT& other) = default;
UPNPNAT::UPNPNAT(UPNPNAT&& other) noexcept = default;
UPNPNAT& UPNPNAT::operator=(UPNPNAT&& other) noexcept = default;
UPNPNAT::~UPNPNAT() = default;

bool UPNPNAT::init(int attempts, int reserved_value) {
    this->attempts = attempts;
    this->reserved_value = reserved_value;
    status = upnp::initialised;
    return net::start_up() == 0;
}

const char* UPNPNAT::get_last_error() { return last_error.c_str(); }

bool UPNPNAT::tcp_connect(const char* address, unsigned short port) {
    upnp::ExchangeScope scope;
    net::Attempt& deadline = scope.deadline();
    upnp::AttemptTrace& trace = scope.trace();
    // Only a strict dotted quad is an address: "127.1", "0x7f.1" or a bare number, which
    // inet_addr would take, and host names are never connected to.
    const std::optional<std::uint32_t> host = net::parse_ipv4(address != nullptr ? address : "");
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(host.value_or(0));
    destination.sin_port = htons(port);
    const int connect_timeout_ms = net::exchange_limits().connect_timeout_ms;

    tcp_socket = host ? socket(AF_INET, SOCK_STREAM, 0) : net::invalid_socket;
    for (int attempt = 1; host && attempt <= attempts; ++attempt) {
        if (attempt > 1) {
            if (!scope.pause_before_retry(retry_pause_ms, trace.connect_step())) break;
            // A socket whose connect failed cannot be connected again everywhere: take a new one.
            if (tcp_socket != net::invalid_socket) net::close_socket(tcp_socket);
            tcp_socket = socket(AF_INET, SOCK_STREAM, 0);
        }
        const int allowance_ms = deadline.allowance_ms(connect_timeout_ms);
        if (allowance_ms <= 0) {
            scope.ran_out(trace.connect_step());
            break;
        }
        if (tcp_socket != net::invalid_socket && net::connect_with_timeout(tcp_socket, destination, allowance_ms)) {
            status = upnp::tcp_connected;
            return true;
        }
        if (allowance_ms < connect_timeout_ms && deadline.out_of_time()) {
            scope.ran_out(trace.connect_step());  // the deadline, not the peer, ended the wait
            break;
        }
    }
    if (tcp_socket != net::invalid_socket) net::close_socket(tcp_socket);
    tcp_socket = net::invalid_socket;
    status = upnp::failed;
    last_error = "Fail to connect to " + upnp::quoted(address) + ":" + std::to_string(port) + " (using TCP)\n";
    return false;
}

bool UPNPNAT::discovery() {
    upnp::ExchangeScope scope;
    net::Attempt& deadline = scope.deadline();
    upnp::AttemptTrace& trace = scope.trace();
    udp_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const char broadcast = 1;
    setsockopt(udp_socket, SOL_SOCKET, SO_BROADCAST, &broadcast, 1);

    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = inet_addr(ssdp_group);
    group.sin_port = htons(ssdp_port);
    sendto(udp_socket, ssdp_search, sizeof ssdp_search - 1, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    sendto(udp_socket, ssdp_search_lower_case, sizeof ssdp_search_lower_case - 1, 0,
           reinterpret_cast<const sockaddr*>(&group), sizeof group);

    std::vector<char> buffer(datagram_buffer_bytes);
    // Descriptions this search fetched and walked without finding a gateway in them. When one
    // of them is where a search beside this one found the router, the answers still to come
    // can only be other devices': the search ends there, as if its answers had run out.
    std::vector<std::string> refused_descriptions;
    auto gateway_found_elsewhere = [&trace, &refused_descriptions] {
        return std::any_of(refused_descriptions.begin(), refused_descriptions.end(),
                           [&trace](const std::string& url) { return trace.gateway_found_elsewhere(url); });
    };
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (gateway_found_elsewhere()) break;
        net::set_non_blocking(udp_socket, true);
        std::fill(buffer.begin(), buffer.end(), '\0');
        // Waiting for readiness costs the same second as "read, then pause" when nobody
        // answers, but an answer that comes early is taken at once.
        const int wait_ms = deadline.allowance_ms(ssdp_wait_ms);
        int ready = wait_ms > 0 ? net::wait_readable(udp_socket, wait_ms) : 0;
        if (ready == 0) {
            if (wait_ms < ssdp_wait_ms) {
                scope.ran_out(upnp::AttemptStep::gateway_search);
                break;
            }
            continue;
        }
        sockaddr_in sender{};
        int received = ready > 0 ? net::receive_datagram(udp_socket, buffer.data(), buffer.size() - 1, &sender) : -1;
        if (received < 0) {
            if (!scope.pause_before_retry(retry_pause_ms, upnp::AttemptStep::gateway_search)) break;
            continue;
        }
        const std::optional<std::string> location = upnp::ssdp_location(std::string(buffer.data()));
        if (!location) continue;
        // Only the device that answered is asked for its description: an answer that points
        // anywhere else is not a usable answer.
        if (!upnp::location_names_sender(*location, ntohl(sender.sin_addr.s_addr))) continue;
        describe_url = *location;

        if (get_description()) {
            if (parser_description()) {
                net::close_socket(udp_socket);
                status = upnp::gateway_found;
                return true;
            }
            // Read and walked, not lost on the way: the walk itself found no gateway there.
            if (last_error != no_root_text && last_error != no_base_text) refused_descriptions.push_back(describe_url);
        }
        if (gateway_found_elsewhere()) break;
        if (!scope.pause_before_retry(retry_pause_ms, upnp::AttemptStep::gateway_search, gateway_found_elsewhere)) break;
    }
    if (udp_socket != net::invalid_socket) net::close_socket(udp_socket);
    status = upnp::failed;
    last_error = "Fail to find an UPNP NAT.\n";
    return false;
}

bool UPNPNAT::get_description() {
    upnp::ExchangeScope scope;
    upnp::AttemptStageScope stage(scope.trace(), upnp::AttemptStage::description);
    std::string host;
    std::string path;
    unsigned short port = 0;
    // The URL names the device itself (discovery has checked it against the answer's sender).
    if (!upnp::request_target(describe_url, 0, host, port, path)) {
        status = upnp::failed;
        last_error = "Failed to parseURl: " + upnp::quoted(describe_url) + "\n";
        return false;
    }
    if (!tcp_connect(host.c_str(), port)) return false;

    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";
    upnp::ExchangeResult got = upnp::exchange_and_close(tcp_socket, request);
    if (got.cut_by_deadline) scope.ran_out(upnp::AttemptStep::description_read);
    description_text = std::move(got.response);
    return true;
}

bool UPNPNAT::parser_description() {
    auto fail = [this](const char* text) {
        status = upnp::failed;
        last_error = text;
        return false;
    };

    XmlNode root = XmlNode::parse_string(description_text.c_str());
    if (root.is_empty()) return fail(no_root_text);

    if (!upnp::description_base_url(root, describe_url, base_URL)) return fail(no_base_text);

    // Lists are walked with one running position each, so a list of n entries costs n steps
    // however long it is; the clock is read every few hundred entries, so that no description
    // holds the thread past the attempt's deadline.
    upnp::ExchangeScope scope;
    int steps = 0;
    auto out_of_time = [&scope, &steps] {
        if (++steps % walk_clock_stride != 0 || !scope.deadline().out_of_time()) return false;
        scope.ran_out(upnp::AttemptStep::description_walk);
        return true;
    };

    XmlNode device;
    bool first_level = true;
    for (const WalkLevel& level : walk_levels) {
        XmlNode parent = root;
        if (!first_level) {
            parent = device.next_child("deviceList", nullptr);
            if (parent.is_empty()) return fail(level.no_device_list_text);
        }
        const int count = parent.child_count("device");
        if (first_level && count < 1) return fail(level.no_device_text);
        int position = 0;
        for (int n = 0; n < count; ++n) {
            // The n-th device: the next one after the (n-1)-th.
            device = parent.next_child("device", &position);
            if (device.is_empty() || out_of_time()) return fail(level.no_device_text);
            // A device without a deviceType text is simply not the one wanted.
            if (text_equals(upnp::child_text(device, "deviceType"), level.wanted_type)) break;
        }
        if (device.is_empty()) return fail(level.no_device_text);
        first_level = false;
    }

    XmlNode service_list = device.next_child("serviceList", nullptr);
    if (service_list.is_empty()) return fail(no_service_list_text);
    const int service_count = service_list.child_count("service");
    const char* chosen_type = nullptr;
    const char* chosen_control_url = nullptr;
    int position = 0;
    for (int n = 0; n < service_count && chosen_type == nullptr; ++n) {
        XmlNode service = service_list.next_child("service", &position);
        if (service.is_empty() || out_of_time()) return fail(no_service_text);
        XmlNode type = service.next_child("serviceType", nullptr);
        if (type.is_empty()) continue;
        const char* type_text = type.text(0);
        if (!text_equals(type_text, wan_ip_service) && !text_equals(type_text, wan_ppp_service)) continue;
        // A matching service without a control URL cannot be used; look on for another.
        const char* control_text = upnp::child_text(service, "controlURL");
        if (control_text == nullptr) continue;
        chosen_type = type_text;
        chosen_control_url = control_text;
    }
    if (chosen_type == nullptr) return fail(no_service_text);

    // The strings are copied while `root` still holds the tree.
    service_type = chosen_type;
    control_url = text_or_empty(chosen_control_url);
    upnp::make_absolute_url(control_url, base_URL);
    upnp::make_absolute_url(spare_url, base_URL);
    status = upnp::service_found;
    return true;
}

namespace {

enum class ControlOutcome { bad_url, no_connection, accepted, refused };

// One SOAP call on a fresh connection: connect, send header and body in one block, read the
// answer (bounded, within the thread's current attempt), close. `connect` is the client's
// tcp_connect, which sets `socket`.
template <typename Connect>
ControlOutcome exchange_control(const char* action, const std::string& arguments, const std::string& control_url,
                                const std::string& describe_url, const std::string& service_type,
                                net::SocketHandle& socket, Connect connect) {
    upnp::ExchangeScope scope;
    upnp::AttemptStageScope stage(scope.trace(), upnp::AttemptStage::control);
    scope.trace().set_last_control_fault(0);
    std::string host;
    std::string path;
    unsigned short port = 0;
    // The request goes to the device whose description named the service, whatever host the
    // control URL names; a URL whose bytes could change the request is not used at all.
    const std::uint32_t device = upnp::url_host_address(describe_url).value_or(0);
    if (!upnp::request_target(control_url, device, host, port, path)) return ControlOutcome::bad_url;
    if (!connect(host.c_str(), port)) return ControlOutcome::no_connection;

    const std::string message =
        upnp::soap_request(host, port, path, service_type, action, upnp::soap_envelope(action, service_type, arguments));

    upnp::ExchangeResult got = upnp::exchange_and_close(socket, message);
    if (got.cut_by_deadline) scope.ran_out(upnp::AttemptStep::control_read);
    const std::string response = std::move(got.response);
    // Kept in the attempt's trace, where UPNPNAT's caller reads it (the exported signatures
    // return only a bool); the answer below is judged as ever.
    upnp::SoapOutcome answer = upnp::parse_soap_response(response, action);
    scope.trace().set_last_control_fault(answer.error_code, std::move(answer.error_description));
    return response.find("200 OK") != std::string::npos ? ControlOutcome::accepted : ControlOutcome::refused;
}

// Puts a control request's outcome into the object: the success stage, or the failure and its
// text (a failed connection has already said why).
bool settle_control(ControlOutcome outcome, int success_status, const std::string& failure_text,
                    const std::string& control_url, int& status, std::string& last_error) {
    switch (outcome) {
    case ControlOutcome::accepted:
        status = success_status;
        return true;
    case ControlOutcome::no_connection:
        return false;
    case ControlOutcome::bad_url:
        status = upnp::failed;
        last_error = "Fail to parseURl: " + upnp::quoted(control_url) + "\n";
        return false;
    case ControlOutcome::refused:
        break;
    }
    status = upnp::failed;
    last_error = failure_text;
    return false;
}

}  // namespace

bool UPNPNAT::add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                               unsigned short internal_port, const char* protocol, unsigned int lease_duration) {
    const std::string arguments = upnp::add_port_mapping_arguments(description, internal_client, external_port,
                                                                   internal_port, protocol, lease_duration);

    auto connect = [this](const char* host, unsigned short port) { return tcp_connect(host, port); };
    return settle_control(exchange_control("AddPortMapping", arguments, control_url, describe_url, service_type, tcp_socket, connect),
                          upnp::mapping_added,
                          "Fail to add port mapping (" + upnp::quoted(text_or_empty(description)) + "/" +
                              upnp::quoted(text_or_empty(protocol)) + ")\n",
                          control_url, status, last_error);
}

bool UPNPNAT::del_port_mapping(unsigned short external_port, const char* protocol) {
    std::string arguments;
    upnp::append_soap_argument(arguments, "NewExternalPort", std::to_string(external_port));
    upnp::append_soap_argument(arguments, "NewProtocol", text_or_empty(protocol));
    upnp::append_soap_argument(arguments, "NewRemoteHost", "");

    auto connect = [this](const char* host, unsigned short port) { return tcp_connect(host, port); };
    return settle_control(
        exchange_control("DeletePortMapping", arguments, control_url, describe_url, service_type, tcp_socket,
                         connect),
        upnp::mapping_deleted,
        "Fail to del port mapping (" + std::to_string(external_port) + "/" + upnp::quoted(text_or_empty(protocol)) + ")\n",
        control_url, status, last_error);
}
