// Compact, order-preserving rendering of an element tree for table-driven expectations:
//   element  = ['?'] name ['{' item (' ' item)* '}']      ('?' marks a declaration)
//   item     = '@' name ['=' value] | '"' text '"' | '!' clear-content '!' | element
// Items appear in the element's recorded document order, so the dump also checks `order`.
#pragma once

#include <string>

#include "xml/xml_node.h"

inline std::string dump_xml(const XmlNode& node) {
    if (node.is_empty()) {
        return "<empty>";
    }
    std::string out = node.is_declaration() ? "?" : "";
    out += node.name() != nullptr ? node.name() : "#document";
    if (node.order_count() == 0) {
        return out;
    }
    out += '{';
    for (int i = 0; i < node.order_count(); ++i) {
        if (i != 0) {
            out += ' ';
        }
        const int entry = node.order_entry(i);
        const int index = entry / 4;
        switch (static_cast<XmlEntryKind>(entry % 4)) {
        case XmlEntryKind::child:
            out += dump_xml(node.child_at(index));
            break;
        case XmlEntryKind::attribute: {
            const XmlAttribute* attribute = node.attribute(index);
            out += '@';
            out += attribute != nullptr ? attribute->name : "<bad>";
            if (attribute != nullptr && attribute->value != nullptr) {
                out += '=';
                out += attribute->value;
            }
            break;
        }
        case XmlEntryKind::text: {
            const char* text = node.text(index);
            out += '"';
            out += text != nullptr ? text : "<bad>";
            out += '"';
            break;
        }
        case XmlEntryKind::clear: {
            const XmlClearSection* clear = node.clear(index);
            out += '!';
            out += clear != nullptr ? clear->content : "<bad>";
            out += '!';
            break;
        }
        }
    }
    out += '}';
    return out;
}
