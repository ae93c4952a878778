// A paged 32-bit address space that behaves like the host process for the patch code: pages
// have Windows protections, reads need a readable page, writes a writable one, and every
// protection change is recorded. A forbidden access is recorded as a violation, not performed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/memory_access.h"

namespace protection {
constexpr std::uint32_t no_access = 0x01;
constexpr std::uint32_t read_only = 0x02;
constexpr std::uint32_t read_write = 0x04;
constexpr std::uint32_t write_copy = 0x08;
constexpr std::uint32_t execute_read = 0x20;
constexpr std::uint32_t execute_read_write = 0x40;
constexpr std::uint32_t execute_write_copy = 0x80;
}  // namespace protection

// One call to change_protection, as logged. A refused call is logged too, with 0xFFFFFFFF in
// previous. Equality compares the four fields, so a test can compare a whole log in one
// expectation.
struct ProtectionChange {
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t protection;
    std::uint32_t previous;
    bool operator==(const ProtectionChange& other) const {
        return address == other.address && size == other.size && protection == other.protection &&
               previous == other.previous;
    }
};

// The test-side calls reach bytes through page(), which checks nothing but that the page is
// mapped; the overrides for single bytes and words go through accessible(), which checks the
// protection and logs a refusal. Both work on the same pages_.
class FakeMemory : public MemoryAccess {
public:
    static constexpr std::uint32_t page_size = 0x1000;

    void map(std::uint32_t begin, std::uint32_t size, std::uint32_t page_protection) {
        // The last page comes from the last byte, begin + size - 1, so a range ending on a page
        // boundary doesn't take in the next page: 0x401000 with size 0x1000 maps page 0x401 alone.
        // The size must be at least 1.
        for (std::uint32_t page = begin / page_size; page <= (begin + size - 1) / page_size; ++page) {
            // The first mapping creates a zero-filled page. Mapping a page again changes its
            // protection alone and keeps its bytes, so a large range can be mapped first and parts
            // of it given other protections afterwards.
            pages_[page].protection = page_protection;
        }
    }
    // Marks [begin, begin + size) as a loaded module's image (the host's or a DLL's); with
    // `plugin_copy` the module is a copy of the plug-in. Its pages keep their own protections.
    void add_module(std::uint32_t begin, std::uint32_t size, bool plugin_copy = false) {
        modules_.push_back({begin, size, plugin_copy});
    }
    // Protection changes touching this address fail (like VirtualProtect on a locked range).
    void fail_protection_at(std::uint32_t address) { failing_.insert(address / page_size); }

    // Test-side access that ignores protections.
    void poke(std::uint32_t address, std::vector<std::uint8_t> bytes) {
        // The page is looked up anew for each byte, so the bytes may run across a page boundary.
        // The comma operator advances the address only after the store.
        for (std::uint8_t byte : bytes) page(address)->bytes[address % page_size] = byte, ++address;
    }
    void poke_word(std::uint32_t address, std::uint32_t value) {
        // Lowest byte first, as x86 stores a word: 0x00401300 becomes 00 13 40 00.
        poke(address, {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                       std::uint8_t(value >> 24)});
    }
    std::vector<std::uint8_t> peek(std::uint32_t address, std::uint32_t count) {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t i = 0; i < count; ++i) bytes.push_back(page(address + i)->bytes[(address + i) % page_size]);
        return bytes;
    }
    std::uint32_t protection_at(std::uint32_t address) { return page(address)->protection; }
    // Every byte and protection of the space, for byte-identical comparisons.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::array<std::uint8_t, page_size>>> snapshot() const {
        std::map<std::uint32_t, std::pair<std::uint32_t, std::array<std::uint8_t, page_size>>> all;
        for (const auto& [number, content] : pages_) all[number] = {content.protection, content.bytes};
        return all;
    }

    std::uint8_t read_byte(std::uint32_t address) override {
        // A refused read yields 0, which a caller can't tell from a stored 0; the entry in
        // violations_ is what shows it.
        Page* target = accessible(address, false);
        return target ? target->bytes[address % page_size] : 0;
    }
    std::uint32_t read_word(std::uint32_t address) override {
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < 4; ++i) {
            // Each byte is checked on its own, so a word straddling two pages needs both to be
            // readable. A refused byte counts as 0 and adds its own violation, up to four for one
            // word.
            Page* target = accessible(address + i, false);
            if (target) value |= std::uint32_t(target->bytes[(address + i) % page_size]) << (8 * i);
        }
        return value;
    }
    void write_byte(std::uint32_t address, std::uint8_t value) override {
        if (Page* target = accessible(address, true)) target->bytes[address % page_size] = value;
    }
    void write_word(std::uint32_t address, std::uint32_t value) override {
        for (std::uint32_t i = 0; i < 4; ++i) {
            // The store into a byte keeps the low 8 bits of the shifted value. At a page boundary
            // the permitted bytes are written even if the others are refused.
            if (Page* target = accessible(address + i, true)) target->bytes[(address + i) % page_size] = value >> (8 * i);
        }
    }
    bool change_protection(std::uint32_t address, std::uint32_t size, std::uint32_t new_protection,
                           std::uint32_t& previous) override {
        const std::uint32_t first = address / page_size, last = (address + size - 1) / page_size;
        // All pages are checked before one is altered, so a refused call leaves every protection
        // as it was.
        for (std::uint32_t number = first; number <= last; ++number) {
            if (!pages_.count(number) || failing_.count(number)) {
                changes_.push_back({address, size, new_protection, 0xFFFFFFFF});
                return false;
            }
        }
        // Like VirtualProtect, this reports the protection of the first page only. Restoring a
        // range of mixed pages with it would give them all the first page's protection.
        previous = pages_[first].protection;
        for (std::uint32_t number = first; number <= last; ++number) pages_[number].protection = new_protection;
        changes_.push_back({address, size, new_protection, previous});
        return true;
    }

    // As VirtualQuery sees it: module code is image memory with a readable execute protection.
    CodeKind code_at(std::uint32_t address) override {
        auto found = pages_.find(address / page_size);
        if (found == pages_.end()) return CodeKind::none;
        const std::uint32_t p = found->second.protection;
        if (p != protection::execute_read && p != protection::execute_read_write &&
            p != protection::execute_write_copy) {
            return CodeKind::none;
        }
        for (const Module& module : modules_) {
            // Comparing the offset with the size avoids computing begin + size, which would wrap
            // for a module at the very top of the address space.
            if (address >= module.begin && address - module.begin < module.size) {
                return module.plugin_copy ? CodeKind::plugin_code : CodeKind::module_code;
            }
        }
        return CodeKind::none;
    }

    const std::vector<ProtectionChange>& changes() const { return changes_; }
    const std::vector<std::string>& violations() const { return violations_; }
    // Only the protection changes are dropped. Violations stay, so a forbidden access before this
    // call still shows up in a later check.
    void clear_log() { changes_.clear(); }

private:
    struct Page {
        std::uint32_t protection = protection::no_access;
        std::array<std::uint8_t, page_size> bytes{};
    };
    // For an unmapped address at() throws std::out_of_range, so a wrong address in a test ends
    // that test instead of quietly creating a page.
    Page* page(std::uint32_t address) { return &pages_.at(address / page_size); }
    Page* accessible(std::uint32_t address, bool for_write) {
        auto found = pages_.find(address / page_size);
        const bool mapped = found != pages_.end();
        // An unmapped page counts as no_access, which neither test below allows. The iterator is
        // therefore valid wherever the last line is reached.
        const std::uint32_t p = mapped ? found->second.protection : protection::no_access;
        const bool allowed = for_write ? (p == protection::read_write || p == protection::write_copy ||
                                          p == protection::execute_read_write)
                                       : (mapped && p != protection::no_access);
        if (!allowed) {
            violations_.push_back((for_write ? "write at " : "read at ") + std::to_string(address));
            return nullptr;
        }
        return &found->second;
    }

    struct Module {
        std::uint32_t begin, size;
        bool plugin_copy;
    };
    // Keyed by page number, that is the address divided by page_size, as is failing_.
    std::map<std::uint32_t, Page> pages_;
    std::vector<Module> modules_;
    std::set<std::uint32_t> failing_;
    std::vector<ProtectionChange> changes_;
    std::vector<std::string> violations_;
};
