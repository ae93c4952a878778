// XmlNode: a one-pointer handle onto a shared, reference-counted XML element, plus the
// forgiving parser entry point that builds such trees from a device description.
//
// Queries are total and never throw: whatever is not there comes back as the empty handle,
// nullptr or 0, so a walk is a chain of lookups with one check at the end. Reference counts
// are plain integers: all handles into one tree must be used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct XmlNodeData;
struct XmlParseContext;

// Strings handed to the builders pass into the element's ownership. They are allocated with
// malloc (see copy_xml_string) so that a failed allocation is a null pointer, not an exception.
struct XmlStringFree {
    void operator()(char* text) const noexcept { std::free(text); }
};
using XmlString = std::unique_ptr<char, XmlStringFree>;

// An exactly sized, NUL-terminated copy of length bytes from start; null when start is null
// or memory runs out.
XmlString copy_xml_string(const char* start, std::size_t length);

// The kinds of an element's `order` entries (entry = index * 4 + kind).
enum class XmlEntryKind : std::int32_t { child = 0, attribute = 1, text = 2, clear = 3 };

struct XmlAttribute {
    const char* name = nullptr;   // owned by the element
    const char* value = nullptr;  // owned; nullptr for an attribute written without '='
};

struct XmlClearSection {
    const char* opener = nullptr;  // points into the parser's fixed clear-tag table
    const char* content = nullptr; // owned copy of the bytes between opener and closer
    const char* closer = nullptr;  // points into the parser's fixed clear-tag table
};

// What went wrong in a parse. Values 2, 3 and 6 are never produced.
enum class XmlError : std::int32_t {
    none = 0,
    end_tag_mismatch = 1,     // tolerated: the end tag closes enclosing elements up to its match
    missing_tag_name = 4,
    missing_end_tag_name = 5,
    unmatched_end = 7,
    unexpected_token = 8,
    too_deep = 9,             // nesting beyond xml_max_depth: refused rather than overflow the stack
    out_of_memory = 10,
};

// Deepest element nesting the parser accepts. Real device descriptions stay below ten levels;
// the limit only keeps a hostile document from exhausting the game thread's stack.
constexpr int xml_max_depth = 256;

class XmlNode {
public:
    constexpr XmlNode() noexcept = default;  // the empty handle
    XmlNode(const XmlNode& other) noexcept;
    XmlNode& operator=(const XmlNode& other) noexcept;
    XmlNode(XmlNode&& other) noexcept;
    XmlNode& operator=(XmlNode&& other) noexcept;
    ~XmlNode();

    // Parses a NUL-terminated document and returns the element named "root" (or, lacking
    // one, the last top-level element examined); the empty handle for a null text, a failed
    // parse or a document without elements.
    static XmlNode parse_string(const char* text) noexcept;
    // The same, also reporting the parser's error code (error may be null).
    static XmlNode parse_string_with_error(const char* text, XmlError* error) noexcept;

    // ---- queries (all safe on the empty handle) ----
    bool is_empty() const noexcept { return data_ == nullptr; }
    const char* name() const noexcept;             // nullptr for the empty handle
    const char* text(int index) const noexcept;    // nullptr when there is no such text run
    // Direct children whose whole name equals name, case-insensitively.
    int child_count(const char* name) const noexcept;
    // First direct child at list position >= *position whose local name (after the first ':')
    // equals name case-insensitively; stores its position + 1. position may be null (start at 0).
    XmlNode next_child(const char* name, int* position) const noexcept;
    // The index-th (from 0; <= 0 means first) direct child whose local name matches.
    XmlNode child(const char* name, int index) const noexcept;

    // ---- inspection of the whole element (tests, tools) ----
    bool is_declaration() const noexcept;
    bool has_parent() const noexcept;
    int children_total() const noexcept;
    XmlNode child_at(int position) const noexcept;
    int text_count() const noexcept;
    int attribute_count() const noexcept;
    const XmlAttribute* attribute(int index) const noexcept;  // nullptr when out of range
    int clear_count() const noexcept;
    const XmlClearSection* clear(int index) const noexcept;   // nullptr when out of range
    int order_count() const noexcept;
    int order_entry(int index) const noexcept;                // -1 when out of range
    int list_capacity(XmlEntryKind kind) const noexcept;      // room in that list's array
    int order_capacity() const noexcept;
    int reference_count() const noexcept;                     // 0 for the empty handle

    // ---- builders, used by the parser while it reads an element ----
    // A null name adds nothing and returns the empty handle (so does a failed allocation).
    XmlNode add_child(XmlString name, bool is_declaration) noexcept;
    // A null name adds nothing and returns the shared empty attribute (also on failure).
    const XmlAttribute* add_attribute(XmlString name, XmlString value) noexcept;
    // A null text adds nothing and returns nullptr (also on failure).
    const char* add_text(XmlString text) noexcept;
    // Returns false when nothing was added (null content or a failed allocation).
    bool add_clear(const char* opener, XmlString content, const char* closer) noexcept;
    // Shrinks every list to its exact count; nothing is added to the element afterwards.
    void trim_lists() noexcept;
    // Reads this element's attributes and content from the context (see xml_parser.cpp).
    // True when the element was closed, false when the parse has to stop.
    bool parse_element(XmlParseContext& context) noexcept;

    // The record returned by add_attribute when it adds nothing.
    static const XmlAttribute& shared_empty_attribute() noexcept;

private:
    explicit XmlNode(XmlNodeData* adopted) noexcept : data_(adopted) {}  // takes over one reference
    static XmlNode share(XmlNodeData* data) noexcept;                    // adds one reference
    friend struct XmlNodeAccess;

    XmlNodeData* data_ = nullptr;
};

// The handle that every not-found result copies.
extern const XmlNode xml_empty_node;
