/*
 * Fetches a URL through WinINet with a single read into the caller's buffer. Session and request
 * handles are opened in turn, each failure has its own outcome, and both handles close themselves
 * on every return.
 */
#include "online/win32/wininet_fetcher.h"

#include <windows.h>
#include <wininet.h>

#include "online/online_constants.h"

namespace online {

namespace {

// Closes a WinINet handle when it goes.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
    // A copy would close the same handle a second time.
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (handle_ != nullptr) InternetCloseHandle(handle_);
    }
    HINTERNET get() const { return handle_; }

private:
    HINTERNET handle_;
};

}  // namespace

HttpFetcher::Outcome WininetFetcher::fetch(const char* url, char* buffer, std::size_t capacity,
                                           std::size_t& received) {
    received = 0;
    InternetHandle session(InternetOpenA(ip_query_agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (session.get() == nullptr) return Outcome::session_failed;
    // Declared after the session, so the URL handle is closed first.
    InternetHandle request(InternetOpenUrlA(session.get(), url, nullptr, 0, INTERNET_FLAG_RELOAD, 0));
    if (request.get() == nullptr) return Outcome::open_failed;
    DWORD read = 0;
    // The sizes are compared before the cast, so a capacity too large for a DWORD is not
    // truncated.
    DWORD wanted = capacity < ip_reply_capacity ? static_cast<DWORD>(capacity) : ip_reply_capacity;
    if (!InternetReadFile(request.get(), buffer, wanted, &read)) return Outcome::read_failed;
    // Can be 0 on success when the reply has no body. No terminator is written, so the caller must
    // go by this count.
    received = read <= wanted ? read : wanted;
    return Outcome::received;
}

}  // namespace online
