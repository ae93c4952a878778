// Router texts as router_check prints them: no byte a terminal could act on gets through, each
// text stays on its one line, and the escaped form reads back unambiguously.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "printable.h"

using router_check::printable;
using router_check::printable_line;

TEST(Printable, EscapesEveryByteATerminalActsOn) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"http://192.168.1.1:5000/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
        {"ConflictInMappingEntry", "ConflictInMappingEntry"},
        {"\x1b[2J", "\\x1b[2J"},                       // ESC: a screen clear
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},   // OSC ended by BEL
        {"a\rb", "a\\x0db"},                           // CR: overwrite the line
        {"a\nverdict: hosting is ready", "a\\x0averdict: hosting is ready"},
        {"\x9b" "31m", "\\x9b31m"},                    // the 8-bit CSI
        {"\xc2\x9b", "\\xc2\\x9b"},                    // the same, UTF-8 encoded
        {std::string("a\0b", 3), "a\\x00b"},
        {"\t\x7f", "\\x09\\x7f"},
        {"C:\\x1b", "C:\\\\x1b"},                     // a backslash is doubled: nothing is ambiguous
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string shown = printable(c.text);
        EXPECT_EQ(shown, c.shown) << testing::PrintToString(c.text);
        for (const char byte : shown) {
            EXPECT_GE(static_cast<unsigned char>(byte), 0x20);
            EXPECT_LT(static_cast<unsigned char>(byte), 0x7f);
        }
    }
}

TEST(Printable, AnErrorTextLosesOnlyItsOwnFinalLineFeed) {
    EXPECT_EQ(printable_line("Fail to find an UPNP NAT.\n"), "Fail to find an UPNP NAT.");
    EXPECT_EQ(printable_line("Failed to parseURl: http://x/\n\n"), "Failed to parseURl: http://x/\\x0a");
    EXPECT_EQ(printable_line("no line feed"), "no line feed");
}

TEST(Printable, PrintLinePrintsExactlyOneLine) {
    std::FILE* saved = stdout;
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    stdout = capture;
    router_check::print_line("UPnP:          a device answered at %s but is not usable: %s\n", "http://x/\x1b[2J",
                             "\r\nverdict: hosting is ready");
    std::fflush(capture);
    stdout = saved;
    std::rewind(capture);
    std::string written;
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) written += static_cast<char>(c);
    std::fclose(capture);
    EXPECT_EQ(written,
              "UPnP:          a device answered at http://x/\\x1b[2J but is not usable: \\x0d\\x0averdict: hosting is "
              "ready\n");
}
