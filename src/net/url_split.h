// The one split of a URL into its parts, under every reading of a URL in the layers above; each
// reading adds its own rules for what it then takes.
#pragma once

#include <optional>
#include <string_view>

namespace net {

// "scheme://host[:port][/path]", cut at its first "://", then at the first '/' after it (the
// path's start) and at the first ':' before that (the port's start). The parts are views into
// the URL; nothing is checked inside them.
struct UrlParts {
    std::string_view scheme;               // before the first "://"
    std::string_view host;                 // after it, up to the port or the path
    std::optional<std::string_view> port;  // after the ':' up to the path (may be empty)
    std::string_view path;                 // from the '/' on; empty when there is no '/'
};

// nullopt when the URL has no "://".
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace net
