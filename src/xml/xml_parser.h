// The forgiving XML reader behind XmlNode::parse_string: tokenizer, parse state and entity
// decoding. Exposed so tests and tools can drive the pieces one by one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/xml_node.h"

enum class XmlTokenKind : std::int32_t {
    text = 0,
    quoted_text = 1,
    tag_open = 2,
    end_tag_open = 3,
    tag_close = 4,
    equals = 5,
    declaration_open = 6,
    empty_tag_close = 7,
    clear_open = 8,
    end_of_text = 9,
};

// One row of the fixed table of sections whose content is kept verbatim (CDATA, comments...).
struct XmlClearTag {
    const char* opener;  // recognised without regard to case
    std::size_t opener_length;
    const char* closer;  // searched for with case (exact bytes)
    std::size_t closer_length;
};

// The five rows in search order, ended by an empty row.
extern const XmlClearTag xml_clear_tags[6];

struct XmlToken {
    XmlTokenKind kind = XmlTokenKind::end_of_text;
    const char* start = nullptr;  // into the document text; nullptr for end_of_text
    std::size_t length = 0;
    const XmlClearTag* clear_tag = nullptr;  // the row, for clear_open
};

struct XmlParseContext {
    explicit XmlParseContext(const char* document) noexcept : text(document) {}

    const char* text;
    std::size_t index = 0;                 // next unread byte
    XmlError error = XmlError::none;       // set by the parser, never cleared
    const char* end_tag = nullptr;         // pending end-tag name (into text)
    std::size_t end_tag_length = 0;        // 0: no end tag pending
    bool first = true;                     // the next parse_element call is the document node's
    const XmlClearTag* clear_tags = xml_clear_tags;
    int depth = 0;                         // nesting level of the element being read

    // Returns the next non-whitespace byte and leaves index just past it; at the end of the
    // text returns NUL and leaves index on the terminator.
    char skip_whitespace() noexcept;
    XmlToken next_token() noexcept;

    // A failed scan for a closing quote ends at the next '<' or NUL; remembering it lets a
    // later quote of the same kind before that point fail at once, which keeps a document
    // full of stray quotes from costing quadratic time.
    std::size_t failed_quote_from[2] = {0, 0};
    std::size_t failed_quote_until[2] = {0, 0};
};

// A newly allocated, NUL-terminated copy of [start, start + length) with the five predefined
// entity references decoded; null when start is null or memory runs out. Unknown references
// are kept as written and reported by one line on standard output.
XmlString decode_entities(const char* start, std::size_t length) noexcept;

// The nameless element that holds a whole document; the empty handle when memory runs out.
XmlNode make_document_node() noexcept;
