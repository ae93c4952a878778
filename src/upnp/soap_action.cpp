/*
 * Builds SOAP control requests as text, sends them to a gateway's control URL and turns the answer
 * into a SoapOutcome. The named actions at the end only assemble arguments and pass them to
 * soap_action, which escapes the values, wraps them in envelope and header, connects, and gives
 * the reply to parse_soap_response. One attempt covers the connect and the exchange, so time spent
 * connecting is gone for the read. Failures before an answer arrives come back as an outcome with
 * `answered` false.
 */
#include "upnp/soap_action.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "net/ipv4.h"
#include "upnp/attempt_trace.h"
#include "upnp/device_origin.h"
#include "upnp/http_exchange.h"
#include "upnp/url_split.h"

namespace upnp {

namespace {

// A std::string must not be built from a null pointer, so null becomes empty text here.
std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

// Each input character is looked at once and the result goes to a new string, so the ampersands
// this adds are not escaped again. Quotes stay as they are, which is valid because the values are
// placed between tags and not inside attributes.
std::string xml_escaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// "u:AddPortMappingResponse" gives "AddPortMappingResponse", and a name without a colon comes back
// whole. The result is never null, which same_text_any_case relies on, and it points into `name`,
// so it lives no longer than that text.
const char* local_name(const char* name) {
    if (name == nullptr) return "";
    const char* colon = std::strchr(name, ':');
    return colon ? colon + 1 : name;
}

bool same_text_any_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    }
    // The loop stops when either text ends, so this is true only if both ended together:
    // "errorCode" against "errorCodes" compares the terminator with 's' and fails.
    return *a == *b;
}

// The first element named `name` (local name, any case) at or below `node`; the depth is
// bounded by the parser's own nesting limit.
XmlNode find_descendant(const XmlNode& node, const char* name) {
    // The comparison begins with the children of `node`, not `node` itself. Each child is tested
    // before its own subtree, and that subtree before the next sibling, so the first match in
    // document order wins; an empty node means none was found.
    const int total = node.children_total();
    for (int n = 0; n < total; ++n) {
        XmlNode child = node.child_at(n);
        if (child.is_empty()) continue;
        if (same_text_any_case(local_name(child.name()), name)) return child;
        XmlNode below = find_descendant(child, name);
        if (!below.is_empty()) return below;
    }
    return XmlNode();
}

}  // namespace

// Escaping has to happen before this call, as soap_action does it; doing it here as well would
// escape those values twice.
void append_soap_argument(std::string& arguments, const char* name, const std::string& value) {
    arguments += '<';
    arguments += name;
    arguments += '>';
    arguments += value;
    arguments += "</";
    arguments += name;
    arguments += ">\r\n";
}

std::string soap_envelope(const char* action, const std::string& service_type, const std::string& arguments) {
    std::string body;
    body += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n<u:";
    body += action;
    body += " xmlns:u=\"";
    body += service_type;
    body += "\">\r\n";
    body += arguments;
    body += "</u:";
    body += action;
    body += ">\r\n</s:Body>\r\n</s:Envelope>\r\n";
    return body;
}

// The length is counted in bytes from the finished body, so the body must not change after this.
// `service_type` and `action` must be the ones given to soap_envelope, since the SOAPACTION header
// and the envelope both name them.
std::string soap_request(const std::string& host, unsigned short port, const std::string& path,
                         const std::string& service_type, const char* action, const std::string& body) {
    std::string message;
    message += "POST " + path + " HTTP/1.1\r\nHOST: " + host + ":" + std::to_string(port) + "\r\nSOAPACTION:\"";
    message += service_type + "#" + action + "\"\r\nCONTENT-TYPE: text/xml ; charset=\"utf-8\"\r\nContent-Length: ";
    message += std::to_string(body.size()) + " \r\n\r\n";
    message += body;
    return message;
}

std::vector<SoapArgument> add_port_mapping_argument_list(const char* description, const char* internal_client,
                                                        unsigned short external_port, unsigned short internal_port,
                                                        const char* protocol, unsigned int lease_duration) {
    return {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(external_port)},
            {"NewProtocol", text_or_empty(protocol)},
            {"NewInternalPort", std::to_string(internal_port)},
            {"NewInternalClient", text_or_empty(internal_client)},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", text_or_empty(description)},
            {"NewLeaseDuration", std::to_string(lease_duration)}};
}

// Works from the same list that add_port_mapping sends, so a change to the argument order or names
// reaches both.
std::string add_port_mapping_arguments(const char* description, const char* internal_client,
                                       unsigned short external_port, unsigned short internal_port,
                                       const char* protocol, unsigned int lease_duration) {
    std::string arguments;
    for (const SoapArgument& argument : add_port_mapping_argument_list(description, internal_client, external_port,
                                                                        internal_port, protocol, lease_duration))
        append_soap_argument(arguments, argument.name.c_str(), argument.value);
    return arguments;
}

// Names match exactly, case included, and the first of several equal names wins. The pointer
// refers into `values`, so it is good only while this outcome lives and its list is unchanged. An
// argument that came without text yields a pointer to an empty string, not null.
const std::string* SoapOutcome::value(const std::string& name) const {
    for (const auto& entry : values) {
        if (entry.first == name) return &entry.second;
    }
    return nullptr;
}

SoapOutcome parse_soap_response(const std::string& response, const char* action) {
    SoapOutcome outcome;
    if (response.compare(0, 5, "HTTP/") != 0) return outcome;
    const std::size_t space = response.find(' ');
    const std::size_t line_end = response.find("\r\n");
    // The space must lie in the first line; otherwise one from a later header would be taken for
    // the gap before the status code.
    if (space == std::string::npos || (line_end != std::string::npos && space > line_end)) return outcome;
    const char* digits = response.c_str() + space + 1;
    // The tests run left to right and stop at the first non-digit, so a reply cut to "HTTP/1.1 20"
    // fails on the string's terminator and nothing beyond it is read.
    if (!std::isdigit(static_cast<unsigned char>(digits[0])) || !std::isdigit(static_cast<unsigned char>(digits[1])) ||
        !std::isdigit(static_cast<unsigned char>(digits[2])))
        return outcome;
    outcome.answered = true;
    outcome.http_status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');

    const std::size_t body_start = response.find("\r\n\r\n");
    // Without the blank line there is no body to parse, so the outcome keeps its status but has no
    // values.
    if (body_start == std::string::npos) return outcome;
    XmlNode envelope = XmlNode::parse_string(response.c_str() + body_start + 4);
    XmlNode body = envelope.next_child("Body", nullptr);
    XmlNode fault = body.next_child("Fault", nullptr);
    if (!fault.is_empty()) {
        XmlNode code = find_descendant(fault, "errorCode");
        const char* code_text = code.text(0);
        outcome.error_code = code_text ? std::atoi(code_text) : -1;  // a fault without a number still fails
        // atoi gives 0 for text that is not a number, and 0 stands for "no fault" in SoapOutcome.
        // So "718" stays 718, while "abc" becomes -1 and succeeded() is still false.
        if (outcome.error_code == 0) outcome.error_code = -1;
        outcome.error_description = text_or_empty(find_descendant(fault, "errorDescription").text(0));
        return outcome;
    }
    // The answer element is named after the action: "GetExternalIPAddress" looks for
    // "GetExternalIPAddressResponse".
    const std::string wanted = std::string(action) + "Response";
    XmlNode answer = body.next_child(wanted.c_str(), nullptr);
    const int total = answer.children_total();
    for (int n = 0; n < total; ++n) {
        XmlNode argument = answer.child_at(n);
        if (argument.is_empty()) continue;
        // The prefix is dropped so that value() can be asked for the plain argument name.
        outcome.values.emplace_back(local_name(argument.name()), text_or_empty(argument.text(0)));
    }
    return outcome;
}

SoapOutcome soap_action(const WanService& service, const char* action, const std::vector<SoapArgument>& arguments) {
    ExchangeScope scope;
    net::Attempt& attempt = scope.deadline();
    std::string host;
    std::string path;
    unsigned short port = 0;
    // Sent only to the device that described the service, and never with bytes that could
    // change the request.
    if (!request_target(service.control_url, service.device, host, port, path)) return SoapOutcome{};

    // Values are escaped before the envelope is built, so the Content-Length counts the escaped
    // bytes.
    std::string argument_text;
    for (const SoapArgument& argument : arguments)
        append_soap_argument(argument_text, argument.name.c_str(), xml_escaped(argument.value));
    const std::string request =
        soap_request(host, port, path, service.service_type, action, soap_envelope(action, service.service_type, argument_text));

    net::start_up();
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(net::parse_ipv4(host).value_or(0));
    destination.sin_port = htons(port);
    const int wanted_ms = net::exchange_limits().connect_timeout_ms;
    const int allowance_ms = attempt.allowance_ms(wanted_ms);
    // Checked before the socket is created, so this return has nothing to close.
    if (allowance_ms <= 0) {
        scope.ran_out(AttemptStep::control_connect);
        return SoapOutcome{};
    }
    net::SocketHandle socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket == net::invalid_socket) return SoapOutcome{};
    if (!net::connect_with_timeout(socket, destination, allowance_ms)) {
        // A connect can also fail by refusal, so time is blamed only if the deadline had shortened
        // the wait and is now used up. With 500 ms allowed out of a wanted 2000, a refusal after
        // 10 ms is not reported as running out.
        if (allowance_ms < wanted_ms && attempt.out_of_time()) scope.ran_out(AttemptStep::control_connect);
        net::close_socket(socket);
        return SoapOutcome{};
    }
    // From here exchange_and_close owns the closing of the socket; only the failed connect above
    // closes it itself.
    const ExchangeResult got = exchange_and_close(socket, request);
    if (got.cut_by_deadline) scope.ran_out(AttemptStep::control_read);
    // A reply cut by the deadline is still parsed, so a status line that made it through is kept.
    return parse_soap_response(got.response, action);
}

SoapOutcome add_port_mapping(const WanService& service, const char* description, const char* internal_client,
                             unsigned short external_port, unsigned short internal_port, const char* protocol,
                             unsigned int lease_duration) {
    return soap_action(service, "AddPortMapping",
                       add_port_mapping_argument_list(description, internal_client, external_port, internal_port,
                                                      protocol, lease_duration));
}

SoapOutcome get_external_ip_address(const WanService& service) {
    return soap_action(service, "GetExternalIPAddress", {});
}

// Port and protocol are written just as in add_port_mapping_argument_list, so the lookup names a
// mapping the same way as the call that added it.
SoapOutcome get_specific_port_mapping_entry(const WanService& service, unsigned short external_port,
                                            const char* protocol) {
    return soap_action(service, "GetSpecificPortMappingEntry",
                       {{"NewRemoteHost", ""},
                        {"NewExternalPort", std::to_string(external_port)},
                        {"NewProtocol", text_or_empty(protocol)}});
}

}  // namespace upnp
