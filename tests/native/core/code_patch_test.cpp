// The patch primitives against a fake paged memory with Windows protections.
#include <gtest/gtest.h>

#include "core/code_patch.h"
#include "fake_memory.h"

namespace {

// The tests place x86 instruction bytes in a fake memory, call the read and write primitives on
// them, and compare the resulting bytes, the returned branch targets and the log of protection
// changes. Branch sites lie in executable, non-writable pages, so a patch has to open a page and
// close it again, while pointer slots lie in a writable data page. Direct branch targets follow
// one rule: the address after the five-byte instruction plus a signed 32-bit displacement, modulo
// 2^32.
constexpr std::uint32_t code_page = 0x516000;
constexpr std::uint32_t data_page = 0x8a7000;

// GoogleTest builds a new fixture for each test, so bytes, protections and the change log start
// afresh.
class CodePatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two pages, 0x516000 to 0x517fff, so a site at the end of the first can run over into the
        // second.
        memory.map(code_page, 0x2000, protection::execute_read);
        memory.map(data_page, 0x1000, protection::read_write);
    }
    FakeMemory memory;
};

// An expected value of 0 means that no branch target could be read at the site.
struct DecodeCase {
    const char* name;
    std::uint32_t site;
    std::vector<std::uint8_t> bytes;
    std::uint32_t expected;
};

TEST_F(CodePatchTest, ReadsEveryBranchEncodingAndNothingElse) {
    memory.poke_word(data_page + 0x10, 0x6db000);  // the routine an indirect branch reaches
    memory.poke_word(data_page + 0x20, 0x4a1234);
    // Displacements are little-endian and signed: 00 F0 FF FF is -4096, giving 0x515f98. In the
    // wrapping case 0x516f98 - 0x01000000 becomes 0xff516f98; the u suffix keeps that sum
    // unsigned, since a negative constant could not initialise the field inside braces. For FF 15
    // and FF 25 the operand is the address of a slot, here 0x8a7010 and 0x8a7020, and the target
    // is the word stored there.
    const DecodeCase cases[] = {
        {"call rel32", 0x516f93, {0xE8, 0x10, 0x00, 0x00, 0x00}, 0x516f93 + 5 + 0x10},
        {"jump rel32", 0x516f93, {0xE9, 0x00, 0x01, 0x00, 0x00}, 0x516f93 + 5 + 0x100},
        {"negative displacement", 0x516f93, {0xE8, 0x00, 0xF0, 0xFF, 0xFF}, 0x516f93 + 5 - 4096},
        {"displacement wraps past zero", 0x516f93, {0xE9, 0x00, 0x00, 0x00, 0xFF}, 0x516f93 + 5 - 0x01000000u},
        {"call through pointer", 0x516fa0, {0xFF, 0x15, 0x10, 0x70, 0x8a, 0x00}, 0x6db000},
        {"jump through pointer", 0x516fa0, {0xFF, 0x25, 0x20, 0x70, 0x8a, 0x00}, 0x4a1234},
        {"other FF form", 0x516fa0, {0xFF, 0x35, 0x10, 0x70, 0x8a, 0x00}, 0},
        {"not a branch", 0x516fa0, {0xB8, 0x01, 0x00, 0x00, 0x00}, 0},
        {"pointer outside the image is not followed", 0x516fa0, {0xFF, 0x15, 0x00, 0x00, 0x00, 0x10}, 0},
    };
    for (const DecodeCase& c : cases) {
        // Several cases reuse a site, so each one overwrites the bytes of the case before it.
        memory.poke(c.site, c.bytes);
        EXPECT_EQ(read_branch_target(memory, c.site), c.expected) << c.name;
        EXPECT_EQ(memory.protection_at(c.site), protection::execute_read) << c.name;
    }
    EXPECT_TRUE(memory.violations().empty());
}

TEST_F(CodePatchTest, JumpWrittenAtTheSkipSiteHasDisplacement100) {
    memory.map(0x851000, 0x1000, protection::execute_read);
    memory.poke(0x851661, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
    // The result is the old branch target, and 0 here because B8 is not a branch; the jump is
    // written all the same.
    EXPECT_EQ(write_jump(memory, 0x851661, 0x8516ca), 0u);
    // 0x8516ca - (0x851661 + 5) is 0x64, or 100. The old instruction was also five bytes long, so
    // the C3 after it must survive without padding.
    EXPECT_EQ(memory.peek(0x851661, 6), (std::vector<std::uint8_t>{0xE9, 0x64, 0x00, 0x00, 0x00, 0xC3}));
    EXPECT_EQ(read_branch_target(memory, 0x851661), 0x8516cau);
    EXPECT_EQ(memory.protection_at(0x851661), protection::execute_read);
}

// Each read and write has its own guard of exactly the bytes accessed, restored right after.
TEST_F(CodePatchTest, CallWriteGuardsEachAccessAndRestoresProtection) {
    const std::uint32_t site = 0x516f93;
    memory.poke(site, {0xE8, 0x68, 0x00, 0x00, 0x00});
    const std::uint32_t rx = protection::execute_read, rwx = protection::execute_read_write;

    // The call returns the target it replaced, 0x516f98 + 0x68 = 0x517000, which lets a caller
    // chain to the old routine.
    EXPECT_EQ(write_call(memory, site, 0x10001000), site + 5 + 0x68);

    const std::vector<ProtectionChange> expected = {
        {site, 1, rwx, rx}, {site, 1, rx, rwx},            // read opcode
        {site + 1, 4, rwx, rx}, {site + 1, 4, rx, rwx},    // read displacement
        {site, 1, rwx, rx}, {site, 1, rx, rwx},            // write opcode
        {site + 1, 4, rwx, rx}, {site + 1, 4, rx, rwx},    // write displacement
    };
    // The whole log is compared, so order and sizes count: one guard over all five bytes would
    // fail. It is checked before the read-back below accesses the site again.
    EXPECT_EQ(memory.changes(), expected);
    // Here that is 0x10001000 - 0x516f98 = 0x0faea068, stored low byte first as 68 A0 AE 0F.
    const std::uint32_t displacement = 0x10001000 - (site + 5);
    EXPECT_EQ(memory.peek(site, 5), (std::vector<std::uint8_t>{0xE8, std::uint8_t(displacement),
                                                               std::uint8_t(displacement >> 8),
                                                               std::uint8_t(displacement >> 16),
                                                               std::uint8_t(displacement >> 24)}));
    EXPECT_EQ(read_branch_target(memory, site), 0x10001000u);
    EXPECT_EQ(memory.protection_at(site), rx);
    EXPECT_TRUE(memory.violations().empty());
}

// The pointer slot of an indirect branch is read as it is (no guard on host data); the sixth
// byte of the old instruction becomes a NOP so the code after the site stays intact.
TEST_F(CodePatchTest, IndirectSiteIsReadThroughItsSlotAndPaddedWithNop) {
    const std::uint32_t site = 0x516fa0, slot = data_page + 0x10;
    memory.poke_word(slot, 0x6db000);
    memory.poke(site, {0xFF, 0x15, 0x10, 0x70, 0x8a, 0x00, 0x5E});

    EXPECT_EQ(write_call(memory, site, 0x516100), 0x6db000u);

    // 0x516100 - 0x516fa5 is -0xea5, or 0xfffff15b, hence 5B F1 FF FF. The 0x5E belongs to the
    // next instruction and has to stay.
    EXPECT_EQ(memory.peek(site, 7), (std::vector<std::uint8_t>{0xE8, 0x5B, 0xF1, 0xFF, 0xFF, 0x90, 0x5E}));
    for (const ProtectionChange& change : memory.changes()) {
        // The site lies below data_page, so a logged address at or above it would mean that the
        // slot had been guarded.
        EXPECT_LT(change.address, data_page) << "the slot's protection must not be touched";
    }
    EXPECT_EQ(memory.protection_at(site + 5), protection::execute_read);
    EXPECT_EQ(memory.peek(slot, 4), (std::vector<std::uint8_t>{0x00, 0xb0, 0x6d, 0x00}));
    EXPECT_TRUE(memory.violations().empty());
}

// A failed protection change stops the access; a site whose opcode cannot be written keeps its
// displacement too (the site straddling a page boundary has its bytes on two pages).
TEST_F(CodePatchTest, NothingIsWrittenThroughAFailedProtectionChange) {
    struct Case {
        const char* name;
        std::uint32_t site;
        std::uint32_t failing_page;
    };
    const Case cases[] = {
        {"whole site", 0x516f93, 0x516000},
        {"opcode page of a site straddling two pages", 0x516fff, 0x516000},
    };
    for (const Case& c : cases) {
        // A new memory per case keeps the injected failure and the log from reaching the next one.
        FakeMemory image;
        image.map(code_page, 0x2000, protection::execute_read);
        const std::vector<std::uint8_t> original = {0xE8, 0x68, 0x00, 0x00, 0x00};
        image.poke(c.site, original);
        image.fail_protection_at(c.failing_page);

        // The old bytes are a valid call, yet the result is 0 because the opcode could not be
        // accessed.
        EXPECT_EQ(write_call(image, c.site, 0x10001000), 0u) << c.name;
        write_word(image, c.site, 0xdeadbeef);

        EXPECT_EQ(image.peek(c.site, 5), original) << c.name;
        EXPECT_EQ(image.protection_at(c.site), protection::execute_read) << c.name;
        EXPECT_EQ(image.protection_at(c.site + 4), protection::execute_read) << c.name;
        EXPECT_TRUE(image.violations().empty()) << c.name;
        for (const ProtectionChange& change : image.changes()) {
            if (change.previous == 0xFFFFFFFF) continue;  // the failed change itself
            // In the first case the site lies entirely on the failing page, so no successful
            // change may appear at all; in the second, changes from 0x517000 upwards are allowed.
            EXPECT_GE(change.address, code_page + 0x1000) << c.name << ": only the other page may change";
        }
    }
}

TEST_F(CodePatchTest, WordWriteGoesThroughReadOnlyDataAndRestoresIt) {
    memory.map(0x8c7000, 0x1000, protection::read_only);
    // The starting value has no zero byte, so four zeros afterwards prove that the whole word was
    // written.
    memory.poke_word(0x8c7adc, 0x12345678);
    write_word(memory, 0x8c7adc, 0);
    EXPECT_EQ(memory.peek(0x8c7adc, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    // One guard covers all four bytes, and the second change puts back read_only, the protection
    // found, rather than a fixed code protection.
    EXPECT_EQ(memory.changes(), (std::vector<ProtectionChange>{
                                    {0x8c7adc, 4, protection::execute_read_write, protection::read_only},
                                    {0x8c7adc, 4, protection::read_only, protection::execute_read_write}}));
    EXPECT_TRUE(memory.violations().empty());
}

}  // namespace
