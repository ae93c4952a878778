// Feeds arbitrary bytes to the parser and walks whatever tree comes back with every query,
// so sanitizers see each stored string and list entry at least once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xml/xml_node.h"

namespace {

void walk(const XmlNode& top) {
    std::vector<XmlNode> pending{top};  // explicit stack: trees may be deep
    while (!pending.empty()) {
        const XmlNode node = pending.back();
        pending.pop_back();
        const char* name = node.name();
        volatile std::size_t sink = name != nullptr ? std::strlen(name) : 0;
        for (int i = 0; i < node.text_count(); ++i) {
            sink = sink + std::strlen(node.text(i));
        }
        for (int i = 0; i < node.attribute_count(); ++i) {
            const XmlAttribute* attribute = node.attribute(i);
            sink = sink + std::strlen(attribute->name) + (attribute->value ? std::strlen(attribute->value) : 0);
        }
        for (int i = 0; i < node.clear_count(); ++i) {
            sink = sink + std::strlen(node.clear(i)->content);
        }
        for (int i = 0; i < node.order_count(); ++i) {
            const int entry = node.order_entry(i);
            if (entry < 0) {
                __builtin_trap();  // every recorded item has a valid entry
            }
        }
        if (name != nullptr) {
            // Name queries as the UPnP client uses them, with this element's own name too.
            const char* probes[] = {name, "device", "service", "s:Body", "root"};
            for (const char* probe : probes) {
                const int count = node.child_count(probe);
                int position = 0;
                int found = 0;
                while (!node.next_child(probe, &position).is_empty() && found <= node.children_total()) {
                    ++found;
                }
                if (found > node.children_total() || count > node.children_total()) {
                    __builtin_trap();
                }
                (void)node.child(probe, found).is_empty();
            }
        }
        for (int i = node.children_total() - 1; i >= 0; --i) {
            pending.push_back(node.child_at(i));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    // Keep the diagnostic line for unknown references out of the fuzzer's output.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    walk(XmlNode::parse_string(text.c_str()));
    return 0;
}
