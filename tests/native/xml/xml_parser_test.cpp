// The reader: tokens, entity decoding, the element state machine and its error codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xml/xml_parser.h"
#include "xml_dump.h"

namespace {

// Renders the token stream of a text as one line, with marks parted by single spaces, so a whole
// tokenization can be compared as one string. Kinds that carry text show it in parentheses: "<a/>"
// becomes "< T(a) /> END".
std::string describe_tokens(const char* text) {
    XmlParseContext context(text);
    std::string out;
    // The bound keeps a tokenizer that never reports end_of_text from hanging the test run. After
    // 100 tokens the loop gives up, and the " <no end>" suffix then matches no expected string, so
    // the case fails instead.
    for (int guard = 0; guard < 100; ++guard) {
        const XmlToken token = context.next_token();
        if (!out.empty()) {
            out += ' ';
        }
        switch (token.kind) {
        case XmlTokenKind::text: out += "T(" + std::string(token.start, token.length) + ")"; break;
        // The span of a quoted token includes its quote marks, which is why x="y" is expected as
        // Q("y") and not Q(y).
        case XmlTokenKind::quoted_text: out += "Q(" + std::string(token.start, token.length) + ")"; break;
        case XmlTokenKind::tag_open: out += "<"; break;
        case XmlTokenKind::end_tag_open: out += "</"; break;
        case XmlTokenKind::tag_close: out += ">"; break;
        case XmlTokenKind::equals: out += "="; break;
        case XmlTokenKind::declaration_open: out += "<?"; break;
        case XmlTokenKind::empty_tag_close: out += "/>"; break;
        // Prints the opener as the tag table spells it, not as the input wrote it: <![cdata[ shows
        // as C(<![CDATA[) and <SCRIPT> as C(<Script>). This proves which table entry matched, and
        // that matching ignores case.
        case XmlTokenKind::clear_open: out += "C(" + std::string(token.clear_tag->opener) + ")"; break;
        case XmlTokenKind::end_of_text: out += "END"; return out;
        }
    }
    return out + " <no end>";
}

// Covers next_token alone, with no parser state above it. The text after a clear opener therefore
// still comes out as ordinary tokens: after C(<!--) follow T(c), T(--) and a plain tag close. An
// incomplete opener such as "<!-" falls back to a tag open and a text token.
TEST(XmlTokenizerTest, SplitsTextIntoTokens) {
    struct Case {
        const char* text;
        const char* tokens;
    };
    const Case cases[] = {
        {"", "END"},
        {" \t\r\n ", "END"},
        {"<a b='1'>", "< T(a) T(b) = Q('1') > END"},
        {"</x >", "</ T(x) > END"},
        {"<?xml v=1.0?>", "<? T(xml) T(v) = T(1.0?) > END"},
        {"<a/>", "< T(a) /> END"},
        {"a/b c/ d", "T(a/b) T(c/) T(d) END"},         // '/' ends a token only before '>'
        {"x=\"y\"z", "T(x) = Q(\"y\") T(z) END"},       // whitespace after a quote is optional
        {"\"a<b\"", "T(\"a) < T(b\") END"},             // a quote is unterminated by '<'
        {"'open", "T('open) END"},                     // ... or by the end of the text
        {"ab\"c d\"", "T(ab\"c) T(d\") END"},           // quotes inside a token are ordinary
        {"&amp;?:", "T(&amp;?:) END"},
        {"<!-- c --><![cdata[x]]>", "C(<!--) T(c) T(--) > C(<![CDATA[) T(x]]) > END"},
        {"<pre><SCRIPT><!doctype", "C(<PRE>) C(<Script>) C(<!DOCTYPE) END"},
        {"<!-", "< T(!-) END"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_tokens(c.text), c.tokens) << "text: " << c.text;
    }
}

// skip_whitespace returns the character it stops on and leaves index there. The three whitespace
// bytes put index at 3, on the terminator; the second call must not move it, since a step past the
// NUL would read beyond the text.
TEST(XmlTokenizerTest, SkipWhitespaceStopsOnTheTerminator) {
    XmlParseContext context("  \n");
    EXPECT_EQ(context.skip_whitespace(), '\0');
    EXPECT_EQ(context.index, 3u);
    EXPECT_EQ(context.skip_whitespace(), '\0');
    EXPECT_EQ(context.index, 3u);
}

TEST(XmlEntityTest, DecodesThePredefinedFive) {
    struct Case {
        const char* text;
        // Given apart from the text because some cases cut it short or run past a NUL: "x&amp;"
        // with length 2 covers only "x&", yet the whole reference is decoded, and "ab\0cd" needs
        // its 5 stated because strlen would give 2.
        std::size_t length;  // bytes of text to decode
        const char* decoded;
    };
    const Case cases[] = {
        {"a &lt;&gt;&amp;&apos;&quot; b", 29, "a <>&'\" b"},
        {"&AMP;&Lt;", 9, "&<"},                    // names compare without regard to case
        {"&amp;amp;", 9, "&amp;"},                 // decoded once, not repeatedly
        {"x&amp;", 2, "x&"},                       // a reference begun in range is taken whole
        {"ab\0cd", 5, "ab"},                       // a NUL ends the input
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        XmlString decoded = decode_entities(c.text, c.length);
        // Fatal on purpose: the next line reads through the pointer.
        ASSERT_NE(decoded, nullptr);
        EXPECT_STREQ(decoded.get(), c.decoded) << "text: " << c.text;
    }
    // Null text gives a null result even with a nonzero length, whereas the empty text in the
    // table gives an empty string. Callers can tell the two apart.
    EXPECT_EQ(decode_entities(nullptr, 3), nullptr);
}

TEST(XmlEntityTest, UnknownReferenceIsKeptAndReportedOnce) {
    struct Case {
        const char* text;
        const char* decoded;
        // The exact standard output, with no newline after a message, so two unknown references
        // give two messages run together. The quoted part may be cut short while the decoded text
        // keeps the reference in full.
        const char* diagnostic;
    };
    const Case cases[] = {
        {"&#169; x", "&#169; x", "unknown escape character: '&#169;'"},
        {"&nbsp;&nbsp;", "&nbsp;&nbsp;",
         "unknown escape character: '&nbsp;'unknown escape character: '&nbsp;'"},
        {"&abcdefghijklmn;", "&abcdefghijklmn;", "unknown escape character: '&abcdefghijk'"},  // 11 bytes
        {"a & b", "a & b", "unknown escape character: '& b'"},  // the text ends before any ';'
        {"&", "&", "unknown escape character: '&'"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        XmlString decoded = decode_entities(c.text, std::strlen(c.text));
        // Reading the capture also ends it. It comes before the assertions because a fatal one
        // would otherwise leave the test with standard output still captured, and the next capture
        // could not start.
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_NE(decoded, nullptr);
        EXPECT_STREQ(decoded.get(), c.decoded);
        EXPECT_EQ(printed, c.diagnostic);
    }
}

// Tree and error are checked separately because one does not settle the other: end_tag_mismatch
// comes with a usable tree, while the codes in EachErrorStopsTheParse come with the empty handle.
struct DocumentCase {
    const char* document;
    const char* tree;     // dump of the returned element ("<empty>" for the empty handle)
    XmlError error;       // the parser's code
};

void check_documents(const std::vector<DocumentCase>& cases) {
    for (const DocumentCase& c : cases) {
        XmlError error = XmlError::none;
        const XmlNode result = XmlNode::parse_string_with_error(c.document, &error);
        EXPECT_EQ(dump_xml(result), c.tree) << "document: " << c.document;
        // The casts turn both sides into plain integers, which gtest can print when they differ.
        EXPECT_EQ(static_cast<int>(error), static_cast<int>(c.error)) << "document: " << c.document;
        // The public entry agrees with the test entry.
        EXPECT_EQ(dump_xml(XmlNode::parse_string(c.document)), c.tree);
    }
}

TEST(XmlParserTest, RootSearchAndWellFormedShapes) {
    // In the dump, braces hold an element's contents in order: @name=value is an attribute, a
    // quoted string is a text run, !...! is the content of a clear tag such as a comment or CDATA,
    // and a bare name is a child. A top-level element named root in any case is preferred, even
    // with others after it; in the case without one, <first/><second/>, the later element is
    // returned.
    check_documents({
        {"", "<empty>", XmlError::none},
        {"  \r\n\t", "<empty>", XmlError::none},
        {"just words", "<empty>", XmlError::none},
        {"<root/>", "root", XmlError::none},
        {"<ROOT></root>", "ROOT", XmlError::none},
        {"<?xml version=\"1.0\"?><root/>", "root", XmlError::none},
        {"<?xml version=1.0?>\n<root a='x'/>", "root{@a=x}", XmlError::none},
        {"<device><n>1</n></device>", "device{n{\"1\"}}", XmlError::none},
        {"<first/><second/>", "second", XmlError::none},
        {"<a/><Root/><b/>", "Root", XmlError::none},
        {"<x><root/></x>", "x{root}", XmlError::none},  // only top-level elements are searched
        {"<?a?><?b?><c/>", "c", XmlError::none},         // declarations nest the rest of the text
        {"<?xml?>", "?xml?", XmlError::none},  // the name token runs up to the '>'
        {"<root a='1' b=2 c></root>", "root{@a=1 @b=2 @c}", XmlError::none},
        {"<root a='&lt;x&gt;' b=\"it's\"/>", "root{@a=<x> @b=it's}", XmlError::none},
        {"<root a=\"1\"b='2'/>", "root{@a=1 @b=2}", XmlError::none},
        {"<root>x &amp; y</root>", "root{\"x & y\"}", XmlError::none},
        {"<root>x &amp; y<c/></root>", "root{\"x &amp; y\" c}", XmlError::none},
        {"<root>   two    words   </root>", "root{\"two    words\"}", XmlError::none},
        {"<root>     </root>", "root", XmlError::none},
        {"<root>a \"q > z\" = b</root>", "root{\"a \"q > z\" = b\"}", XmlError::none},
        {"<root>a<b/>c</root>", "root{\"a\" b \"c\"}", XmlError::none},
        {"<root><!-- a comment --></root>", "root{! a comment !}", XmlError::none},
        {"<root><!----></root>", "root{!!}", XmlError::none},
        {"<root>x<![CDATA[<a> & b]]>y</root>", "root{\"x\" !<a> & b! \"y\"}", XmlError::none},
        {"<!DOCTYPE root><root/>", "root", XmlError::none},
        {"<root><pre>a</PRE></root>", "root{!a!}", XmlError::none},
        {"<s:Envelope><s:Body/></s:Envelope>", "s:Envelope{s:Body}", XmlError::none},
        {"<root></root >", "root", XmlError::none},
        {"<root>< b/></root>", "root{b}", XmlError::none},
        {"<root><a></a\n></root>", "root{a}", XmlError::none},
    });
}

TEST(XmlParserTest, ToleratedMalformations) {
    // What is still pending when the input ends is not stored: "<root><a>text" loses its text
    // because no tag closed the run, and "<root a='1' b" loses b. After a mismatched end tag
    // parsing goes on: the <doc> case returns the later <after/>, while the otherwise equal <root>
    // case still returns root, which the search prefers.
    check_documents({
        // Missing end tags: everything read so far stays.
        {"<root><a>text", "root{a}", XmlError::none},
        {"<root", "root", XmlError::none},
        {"<root a='1' b", "root{@a=1}", XmlError::none},
        {"<root>", "root", XmlError::none},
        // A mismatched end tag closes enclosing elements up to its match.
        {"<a><b></a>", "a{b}", XmlError::end_tag_mismatch},
        {"<root><a><b>t</root>", "root{a{b{\"t\"}}}", XmlError::end_tag_mismatch},
        {"<root><a></ROOT><after/>", "root{a}", XmlError::end_tag_mismatch},
        {"<doc><a></DOC><after/>", "after", XmlError::end_tag_mismatch},
        // A stray end tag at the document level ends the parse without failing it.
        {"<root/></stray><ignored/>", "root", XmlError::end_tag_mismatch},
        // An unterminated quote is read again as ordinary text.
        {"<root a='1>x</root>", "root{@a='1 \"x\"}", XmlError::none},
        {"<root a=\"1 b='2'/>", "root{@a=\"1 @b=2}", XmlError::none},
        // An unknown reference stays as written.
        {"<root>&copy;</root>", "root{\"&copy;\"}", XmlError::none},
        // end tag names must match whole: deviceList does not close device.
        {"<root><device></deviceList></root>", "<empty>", XmlError::unmatched_end},
    });
}

TEST(XmlParserTest, EachErrorStopsTheParse) {
    // Each of these discards the whole tree, including elements already closed. Compare
    // "<?xml?><root/></stray>" here with "<root/></stray>" in the tolerated cases: the declaration
    // is still open and holds the rest of the text, so the stray end tag is met inside an element
    // and matches nothing, where at the document level it merely ends the parse.
    check_documents({
        {"<root>a > b</root>", "<empty>", XmlError::unexpected_token},
        {"HTTP/1.1 200 OK\r\n> <root/>", "<empty>", XmlError::unexpected_token},
        {"<root>/></root>", "<empty>", XmlError::unexpected_token},
        {"<root =x/>", "<empty>", XmlError::unexpected_token},
        {"<root a==1/>", "<empty>", XmlError::unexpected_token},
        {"<root a='1' <b/>", "<empty>", XmlError::unexpected_token},
        {"<root><></root>", "<empty>", XmlError::missing_tag_name},
        {"<root><?=x?></root>", "<empty>", XmlError::missing_tag_name},
        {"<root><", "<empty>", XmlError::missing_tag_name},
        {"<root></>", "<empty>", XmlError::missing_end_tag_name},
        {"<root></root", "<empty>", XmlError::missing_end_tag_name},
        {"<root></root x>", "<empty>", XmlError::missing_end_tag_name},
        {"<a></b>", "<empty>", XmlError::unmatched_end},
        {"<?xml?><root/></stray>", "<empty>", XmlError::unmatched_end},
        {"<root><!-- never closed </root>", "<empty>", XmlError::unmatched_end},
        {"<root><pre>x</pre></root>", "<empty>", XmlError::unmatched_end},  // closer has case
    });
}

TEST(XmlParserTest, DiagnosticLineForUnknownReferenceInContent) {
    testing::internal::CaptureStdout();
    const XmlNode root = XmlNode::parse_string("<root>a &hellip; b</root>");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown escape character: '&hellip;'");
    EXPECT_STREQ(root.text(0), "a &hellip; b");

    // A run stored byte for byte (closed by a start tag) is not decoded, so nothing is printed.
    testing::internal::CaptureStdout();
    // Differs from the first document only by the <c/> after the text, so the missing message can
    // come only from what closed the run. The stored text is the same in both, since an unknown
    // reference is kept as written either way.
    const XmlNode raw = XmlNode::parse_string("<root>a &hellip; b<c/></root>");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(raw.text(0), "a &hellip; b");
}

TEST(XmlParserTest, NullTextGivesTheEmptyHandle) {
    // Starts at a value other than none, so the last check proves that the parser writes the code
    // even for null text and does not just leave the variable alone.
    XmlError error = XmlError::unexpected_token;
    EXPECT_TRUE(XmlNode::parse_string(nullptr).is_empty());
    EXPECT_TRUE(XmlNode::parse_string_with_error(nullptr, &error).is_empty());
    EXPECT_EQ(error, XmlError::none);
}

// Capacities must equal the entry counts once an element is closed. The root has two children, one
// attribute and no text, and its order list needs one slot for each entry of whatever kind: 2 + 1
// + 0 = 3. The check on y shows that nested elements are trimmed as well, not only the one
// returned.
TEST(XmlParserTest, ClosedElementsAreTrimmedToExactSize) {
    const XmlNode root = XmlNode::parse_string("<root a='1'><x/><y>t</y></root>");
    EXPECT_EQ(root.list_capacity(XmlEntryKind::child), 2);
    EXPECT_EQ(root.list_capacity(XmlEntryKind::attribute), 1);
    EXPECT_EQ(root.list_capacity(XmlEntryKind::text), 0);
    EXPECT_EQ(root.order_capacity(), 3);
    EXPECT_EQ(root.child("y", 0).list_capacity(XmlEntryKind::text), 1);
    EXPECT_FALSE(root.has_parent());  // detached from the freed document node
}

}  // namespace
