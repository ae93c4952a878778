#include "port_mapping/upnp_answers.h"

#include <utility>

#include "net/ipv4.h"
#include "port_mapping/game_ports.h"

namespace port_mapping {

const UpnpFault* find_upnp_fault(int code) {
    for (const UpnpFault& fault : upnp_faults)
        if (fault.code == code) return &fault;
    return nullptr;
}

bool lease_zero_worth_asking(int upnp_fault) {
    const UpnpFault* fault = find_upnp_fault(upnp_fault);
    return fault != nullptr && fault->next == AfterFault::ask_lease_zero;
}

std::optional<std::uint32_t> lease_after(std::uint32_t lease, const UpnpAddAnswer& answer) {
    if (answer.accepted || lease == permanent_lease_seconds || !lease_zero_worth_asking(answer.fault))
        return std::nullopt;
    return permanent_lease_seconds;
}

UpnpAddAnswer upnp_add_answer(bool accepted, int fault, std::string fault_text) {
    UpnpAddAnswer answer;
    answer.accepted = accepted;
    if (!accepted) {
        answer.fault = fault;
        if (fault != 0) answer.fault_text = std::move(fault_text);
    }
    answer.answered = answer.accepted || answer.fault != 0;
    return answer;
}

std::optional<std::uint32_t> entry_internal_client(const upnp::SoapOutcome& entry) {
    if (!entry.succeeded()) return std::nullopt;
    const std::string* value = entry.value("NewInternalClient");
    if (value == nullptr) return std::nullopt;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t first = 0, end = value->size();
    while (first < end && blank((*value)[first])) ++first;
    while (end > first && blank((*value)[end - 1])) --end;
    // Exactly four plain numbers of at most three digits, dot-separated, and nothing after them.
    // Each is handed to the strict parse without its zero padding ("077" as "77").
    std::string quad;
    int numbers = 0, digits = 0;
    bool padding = true;  // still within the current number's leading zeros
    for (std::size_t i = first; i < end; ++i) {
        const char c = (*value)[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 3) return std::nullopt;
            const bool last_digit = i + 1 == end || (*value)[i + 1] == '.';
            if (padding && c == '0' && !last_digit) continue;
            padding = false;
            quad += c;
        } else if (c == '.' && digits > 0 && numbers < 3) {
            ++numbers;
            digits = 0;
            padding = true;
            quad += c;
        } else {
            return std::nullopt;
        }
    }
    if (numbers != 3 || digits == 0) return std::nullopt;
    return net::parse_ipv4(quad);
}

}  // namespace port_mapping
