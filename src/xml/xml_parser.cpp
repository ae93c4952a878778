#include "xml/xml_parser.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "xml/xml_compare.h"
#include "xml/xml_memory.h"

constexpr XmlClearTag xml_clear_tags[6] = {
    {"<![CDATA[", 9, "]]>", 3},
    {"<PRE>", 5, "</PRE>", 6},
    {"<Script>", 8, "</Script>", 9},
    {"<!--", 4, "-->", 3},
    {"<!DOCTYPE", 9, ">", 1},
    {nullptr, 0, nullptr, 0},
};

namespace {

// Only a pre-filter: the full comparison below still decides, with the runtime's rules.
constexpr unsigned char fold_ascii(unsigned char byte) noexcept {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

// Byte classes of the tokenizer, so each byte costs one table lookup.
enum ByteClass : unsigned char {
    whitespace_byte = 1,    // TAB, LF, CR, SPACE
    text_stop_byte = 2,     // may end a text token: NUL, whitespace, '<', '=', '>', '/' (only before '>')
    clear_second_byte = 4,  // the second byte of some clear-tag opener, in either case
};

struct ByteClassTable {
    unsigned char classes[256] = {};
    constexpr ByteClassTable() noexcept {
        for (unsigned char byte : {'\t', '\n', '\r', ' '}) {
            classes[byte] |= whitespace_byte | text_stop_byte;
        }
        for (unsigned char byte : {'\0', '<', '=', '>', '/'}) {
            classes[byte] |= text_stop_byte;
        }
        for (const XmlClearTag* row = xml_clear_tags; row->opener != nullptr; ++row) {
            const auto second = static_cast<unsigned char>(row->opener[1]);
            classes[fold_ascii(second)] |= clear_second_byte;
            classes[second >= 'a' && second <= 'z' ? second - ('a' - 'A') : second] |= clear_second_byte;
        }
    }
    bool has(char byte, ByteClass byte_class) const noexcept {
        return (classes[static_cast<unsigned char>(byte)] & byte_class) != 0;
    }
};
constexpr ByteClassTable byte_classes;

inline bool is_whitespace(char byte) noexcept { return byte_classes.has(byte, whitespace_byte); }

struct EntityName {
    const char* name;  // after the '&'
    std::size_t length;
    char replacement;
};

constexpr EntityName entity_names[] = {
    {"lt;", 3, '<'}, {"gt;", 3, '>'}, {"amp;", 4, '&'}, {"apos;", 5, '\''}, {"quot;", 5, '"'},
};

const EntityName* match_entity(const char* after_ampersand) noexcept {
    for (const EntityName& entity : entity_names) {
        if (xml_starts_with_ignoring_case(after_ampersand, entity.name, entity.length)) {
            return &entity;
        }
    }
    return nullptr;
}

void report_unknown_entity(const char* after_ampersand) noexcept {
    char shown[12];
    std::size_t length = 0;
    while (length < 11 && after_ampersand[length] != '\0') {
        shown[length] = after_ampersand[length];
        ++length;
        if (shown[length - 1] == ';') {
            break;
        }
    }
    shown[length] = '\0';
    std::printf("unknown escape character: '&%s'", shown);
}

// True when an end tag named at `end_tag` closes the element called `element_name`: the
// names are equal ignoring case and the tag name ends right there. The document node (no
// name) matches nothing.
bool end_tag_matches(const char* element_name, const char* end_tag) noexcept {
    if (element_name == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(element_name);
    if (!xml_starts_with_ignoring_case(end_tag, element_name, length)) {
        return false;
    }
    const char after = end_tag[length];  // in bounds: the compare matched length non-NUL bytes
    return is_whitespace(after) || after == '/' || after == '<' || after == '>' || after == '=';
}

}  // namespace

// ---- tokenizer ----

char XmlParseContext::skip_whitespace() noexcept {
    for (;;) {
        const char byte = text[index];
        if (byte == '\0') {
            return '\0';
        }
        ++index;
        if (!is_whitespace(byte)) {
            return byte;
        }
    }
}

XmlToken XmlParseContext::next_token() noexcept {
    XmlToken token;
    // Scans run on a local pointer; index is written back once per token.
    const char* cursor = text + index;
    while (is_whitespace(*cursor)) {
        ++cursor;
    }
    const char first_byte = *cursor;
    if (first_byte == '\0') {
        index = static_cast<std::size_t>(cursor - text);
        return token;  // end_of_text
    }
    token.start = cursor;
    const char* next = cursor + 1;

    // Every opener begins with '<', so only then can a clear tag start here; the byte class of
    // the second byte (and then the third byte) keeps ordinary tags from paying for full
    // comparisons. Each opener is longer than three bytes.
    if (first_byte == '<' && (clear_tags != xml_clear_tags || byte_classes.has(*next, clear_second_byte))) {
        const unsigned char second = fold_ascii(static_cast<unsigned char>(next[0]));
        for (const XmlClearTag* row = clear_tags; row->opener != nullptr; ++row) {
            if (second == fold_ascii(static_cast<unsigned char>(row->opener[1])) &&
                fold_ascii(static_cast<unsigned char>(next[1])) ==
                    fold_ascii(static_cast<unsigned char>(row->opener[2])) &&
                xml_starts_with_ignoring_case(token.start, row->opener, row->opener_length)) {
                index = static_cast<std::size_t>(token.start - text) + row->opener_length;
                token.kind = XmlTokenKind::clear_open;
                token.clear_tag = row;
                return token;
            }
        }
    }

    switch (first_byte) {
    case '"':
    case '\'': {
        const std::size_t start_index = static_cast<std::size_t>(token.start - text);
        const int quote_slot = first_byte == '"' ? 0 : 1;
        const bool known_unterminated =
            start_index > failed_quote_from[quote_slot] && start_index < failed_quote_until[quote_slot];
        if (!known_unterminated) {
            const char* scan = next;
            while (*scan != '\0' && *scan != '<' && *scan != first_byte) {
                ++scan;
            }
            if (*scan == first_byte) {
                token.kind = XmlTokenKind::quoted_text;
                token.length = static_cast<std::size_t>(scan - token.start) + 1;
                ++scan;
                while (is_whitespace(*scan)) {
                    ++scan;
                }
                index = static_cast<std::size_t>(scan - text);
                return token;
            }
            failed_quote_from[quote_slot] = start_index;
            failed_quote_until[quote_slot] = static_cast<std::size_t>(scan - text);
        }
        break;  // unterminated: the quote byte starts an ordinary text token
    }
    case '/':
        if (*next == '>') {
            index = static_cast<std::size_t>(next + 1 - text);
            token.kind = XmlTokenKind::empty_tag_close;
            token.length = 2;
            return token;
        }
        break;
    case '<':
        if (*next == '/') {
            ++next;
            token.kind = XmlTokenKind::end_tag_open;
            token.length = 2;
        } else if (*next == '?') {
            ++next;
            token.kind = XmlTokenKind::declaration_open;
            token.length = 2;
        } else {
            token.kind = XmlTokenKind::tag_open;
            token.length = 1;
        }
        index = static_cast<std::size_t>(next - text);
        return token;
    case '=':
        index = static_cast<std::size_t>(next - text);
        token.kind = XmlTokenKind::equals;
        token.length = 1;
        return token;
    case '>':
        index = static_cast<std::size_t>(next - text);
        token.kind = XmlTokenKind::tag_close;
        token.length = 1;
        return token;
    default:
        break;
    }

    // A text token: the first byte is always part of it.
    const char* scan = next;
    for (;; ++scan) {
        if (byte_classes.has(*scan, text_stop_byte) && (*scan != '/' || scan[1] == '>')) {
            break;
        }
    }
    token.kind = XmlTokenKind::text;
    token.length = static_cast<std::size_t>(scan - token.start);
    index = static_cast<std::size_t>(scan - text) + (is_whitespace(*scan) ? 1 : 0);
    return token;
}

// ---- entities ----

XmlString decode_entities(const char* start, std::size_t length) noexcept {
    if (start == nullptr) {
        return XmlString();
    }
    if (const void* terminator = std::memchr(start, '\0', length)) {
        length = static_cast<std::size_t>(static_cast<const char*>(terminator) - start);
    }
    if (std::memchr(start, '&', length) == nullptr) {
        return copy_xml_string(start, length);
    }

    // A reference that starts inside the range is consumed whole, even past the range's end.
    std::size_t output_length = 0;
    for (std::size_t position = 0; position < length;) {
        const EntityName* entity = start[position] == '&' ? match_entity(start + position + 1) : nullptr;
        position += entity != nullptr ? entity->length + 1 : 1;
        ++output_length;
    }
    XmlString decoded(static_cast<char*>(xml_memory::allocate(output_length + 1)));
    if (decoded == nullptr) {
        return decoded;
    }
    char* out = decoded.get();
    for (std::size_t position = 0; position < length;) {
        if (start[position] == '&') {
            if (const EntityName* entity = match_entity(start + position + 1)) {
                *out++ = entity->replacement;
                position += entity->length + 1;
                continue;
            }
            report_unknown_entity(start + position + 1);
        }
        *out++ = start[position++];
    }
    *out = '\0';
    return decoded;
}

// ---- element parse ----

namespace {

XmlString copy_token(const XmlToken& token) noexcept { return copy_xml_string(token.start, token.length); }

// Reads one element's attributes and content, token by token. Each state has its handler,
// which says what the element reader does next.
class ElementReader {
public:
    ElementReader(XmlNode& element, XmlParseContext& context) noexcept
        : element_(element), context_(context), declaration_(element.is_declaration()) {}

    // True when the element was closed, false when the parse has to stop.
    bool read() noexcept {
        Step step = Step::expect_name;
        if (context_.first) {  // the document node has no tag: its content comes at once
            context_.first = false;
            step = Step::content;
        }
        for (;;) {
            const XmlToken token = context_.next_token();
            if (token.kind == XmlTokenKind::end_of_text) {
                return false;  // unclosed elements and a cut-off tag stay as read
            }
            switch (step) {
            case Step::expect_name: step = expect_name(token); break;
            case Step::after_name: step = after_name(token); break;
            case Step::expect_value: step = expect_value(token); break;
            case Step::content: step = content(token); break;
            case Step::closed:
            case Step::stopped: break;
            }
            if (step == Step::closed) {
                return true;
            }
            if (step == Step::stopped) {
                return false;
            }
        }
    }

private:
    // What the reader does next: read the next token in one of the four states, or end.
    enum class Step { expect_name, after_name, expect_value, content, closed, stopped };

    // Inside the tag, before an attribute's name or the tag's end.
    Step expect_name(const XmlToken& token) noexcept {
        switch (token.kind) {
        case XmlTokenKind::text:
            pending_name_ = token.start;
            pending_name_length_ = token.length;
            return Step::after_name;
        case XmlTokenKind::tag_close:
            return Step::content;
        case XmlTokenKind::empty_tag_close:
            element_.trim_lists();
            return Step::closed;
        default:
            return fail(XmlError::unexpected_token);
        }
    }

    // After an attribute's name: its '=', the next name (this one then has no value) or the
    // tag's end.
    Step after_name(const XmlToken& token) noexcept {
        if (token.kind == XmlTokenKind::text) {
            if (!add_pending_attribute(XmlString())) {
                return fail(XmlError::out_of_memory);
            }
            pending_name_ = token.start;
            pending_name_length_ = token.length;
            return Step::after_name;
        }
        if (token.kind == XmlTokenKind::equals) {
            return Step::expect_value;
        }
        if (token.kind != XmlTokenKind::tag_close && token.kind != XmlTokenKind::empty_tag_close) {
            return fail(XmlError::unexpected_token);
        }
        if (declaration_ && pending_name_[pending_name_length_ - 1] == '?') {
            --pending_name_length_;
        }
        if (pending_name_length_ != 0 && !add_pending_attribute(XmlString())) {
            return fail(XmlError::out_of_memory);
        }
        return expect_name(token);  // then close the tag exactly as expect_name does
    }

    // After '=': the value, quoted or not. A declaration's closing '?' is no part of it.
    Step expect_value(const XmlToken& token) noexcept {
        if (token.kind != XmlTokenKind::text && token.kind != XmlTokenKind::quoted_text) {
            return fail(XmlError::unexpected_token);
        }
        const char* value_start = token.start;
        std::size_t value_length = token.length;
        if (declaration_ && value_start[value_length - 1] == '?') {
            --value_length;
        }
        if (token.kind == XmlTokenKind::quoted_text) {
            ++value_start;
            value_length -= 2;
        }
        XmlString value = decode_entities(value_start, value_length);
        if (value == nullptr || !add_pending_attribute(std::move(value))) {
            return fail(XmlError::out_of_memory);
        }
        return Step::expect_name;
    }

    // Between the tag and the end tag: text runs, children, clear sections, the end tag.
    Step content(const XmlToken& token) noexcept {
        switch (token.kind) {
        case XmlTokenKind::text:
        case XmlTokenKind::quoted_text:
        case XmlTokenKind::equals:
            if (run_start_ == nullptr) {
                run_start_ = token.start;
            }
            return Step::content;
        case XmlTokenKind::tag_open:
        case XmlTokenKind::declaration_open:
            return child(token);
        case XmlTokenKind::end_tag_open:
            return end_tag(token);
        case XmlTokenKind::clear_open:
            return clear_section(token);
        default:
            return fail(XmlError::unexpected_token);
        }
    }

    // A child element (or declaration) read whole, then what its end tag means here.
    Step child(const XmlToken& token) noexcept {
        if (!close_text_run(token.start, false)) {
            return fail(XmlError::out_of_memory);
        }
        const XmlToken name_token = context_.next_token();
        if (name_token.kind != XmlTokenKind::text) {
            return fail(XmlError::missing_tag_name);
        }
        if (context_.depth >= xml_max_depth) {
            return fail(XmlError::too_deep);
        }
        XmlString child_name = copy_token(name_token);
        if (child_name == nullptr) {
            return fail(XmlError::out_of_memory);
        }
        XmlNode child = element_.add_child(std::move(child_name), token.kind == XmlTokenKind::declaration_open);
        if (child.is_empty()) {
            return fail(XmlError::out_of_memory);
        }
        ++context_.depth;
        const bool child_closed = child.parse_element(context_);
        --context_.depth;
        if (!child_closed) {
            return Step::stopped;
        }
        if (context_.end_tag_length == 0) {
            return Step::content;
        }
        // An end tag that did not match the child closes the enclosing elements up to its match.
        if (element_.name() == nullptr) {
            return fail(XmlError::unmatched_end);
        }
        if (end_tag_matches(element_.name(), context_.end_tag)) {
            context_.end_tag_length = 0;
        }
        return Step::closed;  // closed from inside; lists stay as they are on this path
    }

    // "</name>": closes this element; a name that is not this element's is left pending for
    // the enclosing ones (tolerated, but reported).
    Step end_tag(const XmlToken& token) noexcept {
        if (!close_text_run(token.start, true)) {
            return fail(XmlError::out_of_memory);
        }
        const XmlToken name_token = context_.next_token();
        if (name_token.kind != XmlTokenKind::text) {
            return fail(XmlError::missing_end_tag_name);
        }
        if (context_.next_token().kind != XmlTokenKind::tag_close) {
            return fail(XmlError::missing_end_tag_name);
        }
        if (!end_tag_matches(element_.name(), name_token.start)) {
            context_.error = XmlError::end_tag_mismatch;
            context_.end_tag = name_token.start;
            context_.end_tag_length = name_token.length;
        }
        element_.trim_lists();
        return Step::closed;
    }

    // A section kept verbatim up to its closer (CDATA, comments...).
    Step clear_section(const XmlToken& token) noexcept {
        if (!close_text_run(token.start, false)) {
            return fail(XmlError::out_of_memory);
        }
        const XmlClearTag& row = *token.clear_tag;
        const char* content_start = context_.text + context_.index;
        const char* closer = std::strstr(content_start, row.closer);
        if (closer == nullptr) {
            return fail(XmlError::unmatched_end);
        }
        XmlString content = copy_xml_string(content_start, static_cast<std::size_t>(closer - content_start));
        if (content == nullptr || !element_.add_clear(row.opener, std::move(content), row.closer)) {
            return fail(XmlError::out_of_memory);
        }
        context_.index = static_cast<std::size_t>(closer - context_.text) + row.closer_length;
        return Step::content;
    }

    Step fail(XmlError error) noexcept {
        context_.error = error;
        return Step::stopped;
    }

    // Stores the open text run (if any), which ends just before `run_end`, minus trailing
    // whitespace. Only a run ended by an end tag has its references decoded. Inline at each
    // of its three callers: as a call it costs a large description about 1 % of its parse.
    [[gnu::always_inline]] bool close_text_run(const char* run_end, bool decode) noexcept {
        if (run_start_ == nullptr) {
            return true;
        }
        const char* start = run_start_;
        run_start_ = nullptr;
        while (run_end > start && is_whitespace(run_end[-1])) {
            --run_end;
        }
        const auto length = static_cast<std::size_t>(run_end - start);
        XmlString run = decode ? decode_entities(start, length) : copy_xml_string(start, length);
        return run != nullptr && element_.add_text(std::move(run)) != nullptr;
    }

    bool add_pending_attribute(XmlString value) noexcept {
        XmlString attribute_name = copy_xml_string(pending_name_, pending_name_length_);
        if (attribute_name == nullptr) {
            return false;
        }
        return element_.add_attribute(std::move(attribute_name), std::move(value)) != &XmlNode::shared_empty_attribute();
    }

    XmlNode& element_;
    XmlParseContext& context_;
    const bool declaration_;
    const char* pending_name_ = nullptr;  // the attribute name read last (into the text)
    std::size_t pending_name_length_ = 0;
    const char* run_start_ = nullptr;     // the open text run's first byte; nullptr: none open
};

}  // namespace

bool XmlNode::parse_element(XmlParseContext& context) noexcept { return ElementReader(*this, context).read(); }

// ---- document entry ----

XmlNode XmlNode::parse_string(const char* text) noexcept { return parse_string_with_error(text, nullptr); }

XmlNode XmlNode::parse_string_with_error(const char* text, XmlError* error) noexcept {
    if (error != nullptr) {
        *error = XmlError::none;
    }
    if (text == nullptr) {
        return xml_empty_node;
    }
    XmlNode document = make_document_node();
    if (document.is_empty()) {
        if (error != nullptr) {
            *error = XmlError::out_of_memory;
        }
        return xml_empty_node;
    }
    XmlParseContext context(text);
    document.parse_element(context);
    if (error != nullptr) {
        *error = context.error;
    }
    if (context.error != XmlError::none && context.error != XmlError::end_tag_mismatch) {
        return xml_empty_node;  // dropping the document frees the whole tree
    }

    // The root is the first element named "root", looking into declarations, which hold the
    // rest of the document as their content; lacking one, the last element examined.
    XmlNode current = document;
    XmlNode candidate;
    int position = 0;
    while (position < current.children_total()) {
        candidate = current.child_at(position);
        if (xml_equal_ignoring_case(candidate.name(), "root")) {
            break;
        }
        if (candidate.is_declaration()) {
            current = candidate;
            position = 0;
        } else {
            ++position;
        }
    }
    return candidate;
}
