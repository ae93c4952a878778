#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "online/address_text.h"

namespace {

struct ScanCase {
    const char* text;
    bool is_address;
    std::uint32_t address;
};

TEST(AddressScan, AcceptsDottedQuadsAndRejectsEverythingElse) {
    const ScanCase cases[] = {
        {"203.0.113.7", true, 0xCB007107},
        {"203.0.113.7\n", true, 0xCB007107},
        {"  \t\r\n203.0.113.7", true, 0xCB007107},
        {"010.001.002.003", true, 0x0A010203},
        {"0000000255.0.0.1", true, 0xFF000001},
        {"1.2.3.00000000000000000000255", true, 0x010203FF},  // padding of any length
        {"0000.00.0.000", true, 0},
        {"1.2.3.0256", false, 0},
        {"255.255.255.255 trailing text", true, 0xFFFFFFFF},
        {"1.2.3.4.5", true, 0x01020304},  // the scan stops after the fourth number
        {"", false, 0},
        {"   ", false, 0},
        {"<html><body>1.2.3.4</body></html>", false, 0},
        {"999.1.1.1", false, 0},
        {"1.2.3.256", false, 0},
        {"1.2.3.4567", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.", false, 0},
        {"1..2.3", false, 0},
        {"-1.2.3.4", false, 0},
        {"+1.2.3.4", false, 0},
        {"1. 2.3.4", false, 0},
        {"99999999999999999999.1.1.1", false, 0},
    };
    for (const ScanCase& c : cases) {
        std::uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(online::parse_ipv4_address(c.text, std::strlen(c.text), address), c.is_address) << c.text;
        EXPECT_EQ(address, c.is_address ? c.address : 0xDEADBEEF) << c.text;
    }
}

TEST(AddressScan, StopsAtTheGivenLengthWithoutATerminator) {
    // The reply buffer is full to its last byte: the scan must not look past it.
    const char full[] = {'1', '.', '2', '.', '3', '.', '4', '5'};
    std::uint32_t address = 0;
    ASSERT_TRUE(online::parse_ipv4_address(full, 7, address));
    EXPECT_EQ(address, 0x01020304u);
    EXPECT_FALSE(online::parse_ipv4_address(full, 6, address));
}

}  // namespace
