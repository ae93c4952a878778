// The URL split shared by the description fetch and the control requests: net::split_url, read
// as the game reads a URL.
#pragma once

#include <string>

// Splits "scheme://host[:port]/path" into its parts. The port is 80 without ":"; the path
// keeps its leading "/". False when "://" or the "/" after the host is missing.
// As the game reads it: the first ':' after "://" starts the port wherever it stands, also
// inside the path ("http://h/p:1" is host "h/p" and port 1), and the port is read as atoi reads
// it (blanks and a sign first, digits up to the first other byte), kept in 16 bits.
bool split_url(const char* url, std::string& host, unsigned short& port, std::string& path);
