/*
 * Sends one request over a connected socket and gathers the reply until its framing says it is
 * whole or a limit stops the read. exchange_and_close takes one attempt for both the send and the
 * read and hands it to read_http_response, which tests the growing text with
 * http_response_complete after each piece. The socket must already be connected, and it is closed
 * even when nothing was sent.
 */
#include "upnp/http_exchange.h"

#include <cstdlib>
#include <vector>

namespace upnp {

namespace {

// Only `text` is folded, so `prefix` must already be lower case: "Content-Length:" matches
// "content-length:". Text that ends before the prefix does is a mismatch.
bool starts_with_no_case(const std::string& text, std::size_t at, const char* prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
        if (at + i >= text.size()) return false;
        char a = text[at + i];
        char b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The value of header `name` (lower case, with its colon) in the header block, or npos.
std::size_t find_header_value(const std::string& response, std::size_t header_end, const char* name) {
    // Starting at the first line break skips the status line; stopping at header_end keeps body
    // text from passing for a header.
    std::size_t line = response.find("\r\n");
    while (line != std::string::npos && line < header_end) {
        std::size_t start = line + 2;
        if (starts_with_no_case(response, start, name)) {
            std::size_t value = start + std::char_traits<char>::length(name);
            while (value < header_end && (response[value] == ' ' || response[value] == '\t')) ++value;
            return value;
        }
        line = response.find("\r\n", start);
    }
    return std::string::npos;
}

}  // namespace

bool http_response_complete(const std::string& response) {
    std::size_t header_end = response.find("\r\n\r\n");
    if (header_end == std::string::npos) return false;
    std::size_t body_start = header_end + 4;
    std::size_t body_size = response.size() - body_start;

    std::size_t length_at = find_header_value(response, header_end, "content-length:");
    if (length_at != std::string::npos) {
        std::size_t digits_end = length_at;
        unsigned long long length = 0;
        while (digits_end < header_end && response[digits_end] >= '0' && response[digits_end] <= '9') {
            // Because the limit is tested after each digit, a long run of digits cannot wrap round
            // to a small length.
            length = length * 10 + static_cast<unsigned>(response[digits_end] - '0');
            if (length > (1ull << 40)) return false;  // absurd: let the other limits end the read
            ++digits_end;
        }
        if (digits_end == length_at) return false;
        // With a length of 5, three body bytes give false and five or more give true.
        return body_size >= length;
    }
    std::size_t coding_at = find_header_value(response, header_end, "transfer-encoding:");
    if (coding_at != std::string::npos) {
        std::size_t coding_end = response.find("\r\n", coding_at);
        std::string coding = response.substr(coding_at, coding_end - coding_at);
        for (char& c : coding)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (coding.find("chunked") == std::string::npos) return false;
        static const std::string last_chunk = "0\r\n\r\n";
        if (body_size == last_chunk.size()) return response.compare(body_start, last_chunk.size(), last_chunk) == 0;
        if (body_size < last_chunk.size() + 2) return false;
        // The line break before the zero is part of the match, so a chunk of size "10" whose data
        // begins with a line break is not taken for the last chunk.
        return response.compare(response.size() - last_chunk.size() - 2, last_chunk.size() + 2, "\r\n" + last_chunk) == 0;
    }
    return false;
}

ReadEnd read_http_response(net::SocketHandle socket, std::string& response, const net::ExchangeLimits& limits,
                           const net::Attempt& attempt) {
    std::vector<char> piece(receive_piece_bytes);
    for (;;) {
        // A full response stops here, so `room` below is at least 1 and a receive of 0 can only
        // mean that the peer closed.
        if (response.size() >= limits.max_response_bytes) return ReadEnd::size_cap;
        const int wait_ms = attempt.allowance_ms(limits.silence_timeout_ms);
        if (wait_ms <= 0) return ReadEnd::deadline;
        int ready = net::wait_readable(socket, wait_ms);
        if (ready < 0) return ReadEnd::error;
        // A wait shorter than the silence limit was shortened by the deadline. If the limit were
        // 3000 ms with 800 ms left, an idle wait of 800 ends as deadline, while a full 3000 ends
        // as silence.
        if (ready == 0) return wait_ms < limits.silence_timeout_ms ? ReadEnd::deadline : ReadEnd::silence;
        std::size_t room = limits.max_response_bytes - response.size();
        int received = net::receive(socket, piece.data(), room < piece.size() ? room : piece.size());
        if (received == 0) return ReadEnd::peer_closed;
        if (received < 0) return ReadEnd::error;
        response.append(piece.data(), static_cast<std::size_t>(received));
        if (http_response_complete(response)) return ReadEnd::complete;
    }
}

std::string quoted(const std::string& text) {
    return text.size() <= max_quoted_bytes ? text : text.substr(0, max_quoted_bytes);
}

ExchangeResult exchange_and_close(net::SocketHandle& socket, const std::string& request) {
    net::AttemptScope scope;
    net::Attempt& attempt = scope.attempt();
    const net::ExchangeLimits limits = net::exchange_limits();
    ExchangeResult result;
    // A send time-out of 0 would mean none at all: with no time left, nothing is sent.
    const int send_ms = attempt.allowance_ms(limits.silence_timeout_ms);
    if (send_ms > 0) {
        net::set_send_timeout(socket, static_cast<std::uint32_t>(send_ms));
        net::send_bytes(socket, request.data(), request.size());
        // Only the deadline sets the flag; after silence, an error or the size cap the caller just
        // gets what had arrived.
        result.cut_by_deadline = read_http_response(socket, result.response, limits, attempt) == ReadEnd::deadline;
    } else {
        result.cut_by_deadline = true;
    }
    net::close_socket(socket);
    // `socket` is the caller's own variable, so this keeps the caller from closing the handle a
    // second time.
    socket = net::invalid_socket;
    return result;
}

}  // namespace upnp
