// The plain HTTP fetch's reading of the address service's URL (WinINet's stand-in natively).
#include <gtest/gtest.h>

#include <string>

#include "online/plain_http_fetcher.h"

namespace {

TEST(HttpUrl, PlainHttpWithAnOptionalPortAndPath) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        unsigned short port;
        const char* path;
    } cases[] = {
        {"http://ip.42.pl/raw", true, "ip.42.pl", 80, "/raw"},
        {"http://127.0.0.1:8080/raw", true, "127.0.0.1", 8080, "/raw"},
        {"http://host", true, "host", 80, "/"},
        {"http://host:1", true, "host", 1, "/"},
        {"http://host:65535/", true, "host", 65535, "/"},
        {"http://host:00080/x", true, "host", 80, "/x"},
        {"http://host/a:b", true, "host", 80, "/a:b"},  // a ':' in the path is no port
        {"http://host:0/x", false, "", 0, ""},
        {"http://host:65536/x", false, "", 0, ""},
        {"http://host:123456/x", false, "", 0, ""},
        {"http://host:/x", false, "", 0, ""},
        {"http://host: 80/x", false, "", 0, ""},
        {"http://host:+80/x", false, "", 0, ""},
        {"http://host:80:81/x", false, "", 0, ""},
        {"http://:80/x", false, "", 0, ""},
        {"http:///x", false, "", 0, ""},
        {"https://host/x", false, "", 0, ""},
        {"HTTP://host/x", false, "", 0, ""},
        {"ftp://host/x", false, "", 0, ""},
        {"host/x", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        std::string host = "unset", path = "unset";
        unsigned short port = 7;
        ASSERT_EQ(online::split_http_url(c.url, host, port, path), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
    std::string host, path;
    unsigned short port = 0;
    EXPECT_FALSE(online::split_http_url(nullptr, host, port, path));
}

}  // namespace
