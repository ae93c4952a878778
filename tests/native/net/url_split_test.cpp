#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "net/url_split.h"

namespace {

TEST(UrlSplit, CutsAtTheSchemeThePathAndThePort) {
    const struct {
        const char* url;
        bool splits;
        const char* scheme;
        const char* host;
        std::optional<std::string_view> port;
        const char* path;
    } cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", true, "http", "192.168.1.1", "5000", "/rootDesc.xml"},
        {"http://192.168.1.1/desc.xml", true, "http", "192.168.1.1", std::nullopt, "/desc.xml"},
        {"http://ip.42.pl/raw", true, "http", "ip.42.pl", std::nullopt, "/raw"},
        {"http://host", true, "http", "host", std::nullopt, ""},
        {"http://host:", true, "http", "host", "", ""},
        {"http://host:80:81/x", true, "http", "host", "80:81", "/x"},  // the first ':' only
        {"http://host/a:b/c", true, "http", "host", std::nullopt, "/a:b/c"},  // a ':' in the path is the path's
        {"http://host/a://b", true, "http", "host", std::nullopt, "/a://b"},
        {"ftp://h/p?q=a:b", true, "ftp", "h", std::nullopt, "/p?q=a:b"},
        {"HTTP://Host/", true, "HTTP", "Host", std::nullopt, "/"},
        {"x://a://b/c", true, "x", "a", "", "//b/c"},  // the first "://" is the scheme's
        {"://h/p", true, "", "h", std::nullopt, "/p"},
        {"http:///p", true, "http", "", std::nullopt, "/p"},
        {"http://", true, "http", "", std::nullopt, ""},
        {"192.168.1.1:5000/x", false, "", "", std::nullopt, ""},
        {"http:/h/p", false, "", "", std::nullopt, ""},
        {"", false, "", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const std::optional<net::UrlParts> parts = net::split_url(c.url);
        ASSERT_EQ(parts.has_value(), c.splits) << c.url;
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.scheme) << c.url;
        EXPECT_EQ(parts->host, c.host) << c.url;
        EXPECT_EQ(parts->port, c.port) << c.url;
        EXPECT_EQ(parts->path, c.path) << c.url;
    }
}

TEST(UrlSplit, PartsAreViewsIntoTheUrlInItsOrder) {
    const std::string url = "http://10.0.0.1:49152/ctl/IPConn";
    const std::optional<net::UrlParts> parts = net::split_url(url);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme.data(), url.data());
    EXPECT_EQ(parts->host.data(), url.data() + 7);
    ASSERT_TRUE(parts->port.has_value());
    EXPECT_EQ(parts->port->data(), url.data() + 16);
    EXPECT_EQ(parts->path.data(), url.data() + 21);
}

}  // namespace
