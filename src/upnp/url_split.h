// The URL split shared by the description fetch and the control requests.
#pragma once

#include <string>

// Splits "scheme://host[:port]/path" into its parts. The port is 80 without ":"; the path
// keeps its leading "/". False when "://" or the "/" after the host is missing.
bool split_url(const char* url, std::string& host, unsigned short& port, std::string& path);
