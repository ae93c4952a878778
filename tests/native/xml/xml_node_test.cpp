// The element tree on its own: handle lifetime, builders, list growth and the name queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xml/xml_memory.h"
#include "xml/xml_node.h"
#include "xml/xml_parser.h"
#include "xml_dump.h"

namespace {

XmlString owned(const char* text) { return copy_xml_string(text, std::strlen(text)); }

// A detached element to build on (the document node has no name, which is all we need).
XmlNode make_parent(const std::vector<const char*>& child_names) {
    XmlNode parent = make_document_node();
    for (const char* name : child_names) {
        parent.add_child(owned(name), false);
    }
    return parent;
}

TEST(XmlNodeTest, EveryQueryOnTheEmptyHandleIsTotal) {
    const XmlNode empty;
    int position = 3;
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(empty.name(), nullptr);
    EXPECT_EQ(empty.text(0), nullptr);
    EXPECT_EQ(empty.child_count("a"), 0);
    EXPECT_TRUE(empty.next_child("a", &position).is_empty());
    EXPECT_EQ(position, 3);
    EXPECT_TRUE(empty.child("a", 0).is_empty());
    EXPECT_EQ(empty.attribute(0), nullptr);
    EXPECT_EQ(empty.clear(0), nullptr);
    EXPECT_TRUE(xml_empty_node.is_empty());

    // Builders on the empty handle add nothing and do not crash.
    XmlNode also_empty;
    EXPECT_TRUE(also_empty.add_child(owned("x"), false).is_empty());
    EXPECT_EQ(also_empty.add_attribute(owned("x"), XmlString()), &XmlNode::shared_empty_attribute());
    EXPECT_EQ(also_empty.add_text(owned("x")), nullptr);
}

TEST(XmlNodeTest, NextChildPositionRules) {
    const XmlNode parent = make_parent({"a", "x:A", "b", "a"});
    int position = 0;
    EXPECT_STREQ(parent.next_child("a", &position).name(), "a");
    EXPECT_EQ(position, 1);
    EXPECT_STREQ(parent.next_child("a", &position).name(), "x:A");
    EXPECT_EQ(position, 2);
    EXPECT_STREQ(parent.next_child("a", &position).name(), "a");
    EXPECT_EQ(position, 4);
    EXPECT_TRUE(parent.next_child("a", &position).is_empty());
    EXPECT_EQ(position, 4);  // unchanged when nothing matches

    position = 10;  // past the end
    EXPECT_TRUE(parent.next_child("b", &position).is_empty());
    EXPECT_EQ(position, 10);

    // A null position starts at 0 and reports nothing back.
    EXPECT_STREQ(parent.next_child("B", nullptr).name(), "b");
}

TEST(XmlNodeTest, ChildIndexCountsOnlyMatches) {
    const XmlNode parent = make_parent({"item", "other", "other", "ITEM", "other"});
    EXPECT_STREQ(parent.child("item", 0).name(), "item");
    EXPECT_STREQ(parent.child("item", -5).name(), "item");
    EXPECT_STREQ(parent.child("item", 1).name(), "ITEM");
    EXPECT_TRUE(parent.child("item", 2).is_empty());
    EXPECT_TRUE(parent.child("missing", 0).is_empty());
}

TEST(XmlNodeTest, LocalNamesForLookupsWholeNamesForCounting) {
    const XmlNode parent = make_parent({"s:Body", "a:b:c", "Body"});
    struct Case {
        const char* query;
        int child_count;
        const char* first_match;  // nullptr: no match through child()/next_child()
    };
    const Case cases[] = {
        {"Body", 1, "s:Body"},    // local name matches first; the prefixed one is not counted
        {"body", 1, "s:Body"},
        {"s:Body", 1, nullptr},   // the query is compared whole against local names
        {"S:BODY", 1, nullptr},
        {"b:c", 0, "a:b:c"},      // everything after the first colon is the local name
        {"c", 0, nullptr},
        {"a:b:c", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(parent.child_count(c.query), c.child_count);
        const XmlNode found = parent.child(c.query, 0);
        if (c.first_match == nullptr) {
            EXPECT_TRUE(found.is_empty());
            EXPECT_TRUE(parent.next_child(c.query, nullptr).is_empty());
        } else {
            EXPECT_STREQ(found.name(), c.first_match);
            EXPECT_STREQ(parent.next_child(c.query, nullptr).name(), c.first_match);
        }
    }
}

TEST(XmlNodeTest, ReferenceCountingAcrossCopiesMovesAndAssignment) {
    XmlNode top = make_document_node();
    XmlNode inner = top.add_child(owned("inner"), false);
    EXPECT_EQ(inner.reference_count(), 2);  // the parent's entry and this handle
    {
        XmlNode copy = inner;
        EXPECT_EQ(inner.reference_count(), 3);
        XmlNode& same = copy;
        copy = same;  // self-assignment changes nothing
        EXPECT_EQ(inner.reference_count(), 3);
        XmlNode moved = std::move(copy);
        EXPECT_TRUE(copy.is_empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
        EXPECT_EQ(inner.reference_count(), 3);
        moved = top;  // drops inner, shares top
        EXPECT_EQ(inner.reference_count(), 2);
        EXPECT_EQ(top.reference_count(), 2);
    }
    EXPECT_EQ(top.reference_count(), 1);
    EXPECT_EQ(xml_empty_node.reference_count(), 0);
}

TEST(XmlNodeTest, InnerElementOutlivesTheTopOfItsTree) {
    XmlNode top = make_document_node();
    XmlNode middle = top.add_child(owned("middle"), false);
    middle.add_child(owned("leaf"), false).add_text(owned("kept"));
    XmlNode sibling = top.add_child(owned("sibling"), false);
    sibling = XmlNode();
    EXPECT_TRUE(middle.has_parent());

    top = XmlNode();  // frees the top and the unreferenced sibling; middle survives detached
    EXPECT_FALSE(middle.has_parent());
    EXPECT_EQ(middle.reference_count(), 1);
    EXPECT_STREQ(middle.child("leaf", 0).text(0), "kept");
    EXPECT_TRUE(middle.child("leaf", 0).has_parent());
    // Leak checking under ASan confirms the rest of the tree is freed with the last handle.
}

TEST(XmlNodeTest, BuildersRecordDocumentOrderAndIgnoreNulls) {
    XmlNode node = make_document_node();
    node.add_text(owned("t0"));
    const XmlAttribute* attribute = node.add_attribute(owned("a"), owned("1"));
    node.add_child(owned("c0"), true);
    node.add_clear("<!--", owned(" note "), "-->");
    node.add_attribute(owned("bare"), XmlString());
    node.add_text(owned("t1"));
    node.add_child(owned("c1"), false);
    ASSERT_NE(attribute, &XmlNode::shared_empty_attribute());
    EXPECT_STREQ(attribute->value, "1");

    // Null inputs add nothing: no list entry and no order entry.
    EXPECT_TRUE(node.add_child(XmlString(), false).is_empty());
    EXPECT_EQ(node.add_attribute(XmlString(), owned("v")), &XmlNode::shared_empty_attribute());
    EXPECT_EQ(node.add_text(XmlString()), nullptr);
    EXPECT_FALSE(node.add_clear("<!--", XmlString(), "-->"));

    const std::vector<int> expected_order = {0 * 4 + 2, 0 * 4 + 1, 0 * 4 + 0, 0 * 4 + 3,
                                             1 * 4 + 1, 1 * 4 + 2, 1 * 4 + 0};
    std::vector<int> order;
    for (int i = 0; i < node.order_count(); ++i) {
        order.push_back(node.order_entry(i));
    }
    EXPECT_EQ(order, expected_order);
    EXPECT_EQ(dump_xml(node), "#document{\"t0\" @a=1 ?c0 ! note ! @bare \"t1\" c1}");
    EXPECT_STREQ(node.clear(0)->opener, "<!--");
}

TEST(XmlNodeTest, ListsGrowInBlocksAndTrimToExactSize) {
    struct Case {
        int additions;
        int list_capacity;
        int order_capacity;
    };
    // Room for 50 (150) at first, enlarged to count + 51 (count + 151) when the count is one
    // below a multiple of 50 (150).
    const Case cases[] = {{1, 50, 150}, {49, 50, 150}, {50, 100, 150}, {99, 100, 150},
                          {100, 150, 150}, {149, 150, 150}, {150, 200, 300}, {151, 200, 300},
                          // From 100 blocks on, a full list grows by half.
                          {5000, 5050, 5100}, {5050, 5050, 5100}, {5051, 7575, 5100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.additions);
        XmlNode node = make_document_node();
        for (int i = 0; i < c.additions; ++i) {
            ASSERT_NE(node.add_text(owned("x")), nullptr);
        }
        EXPECT_EQ(node.list_capacity(XmlEntryKind::text), c.list_capacity);
        EXPECT_EQ(node.list_capacity(XmlEntryKind::child), 0);
        EXPECT_EQ(node.order_capacity(), c.order_capacity);
        node.trim_lists();
        EXPECT_EQ(node.list_capacity(XmlEntryKind::text), c.additions);
        EXPECT_EQ(node.order_capacity(), c.additions);
        EXPECT_STREQ(node.text(c.additions - 1), "x");
        EXPECT_EQ(node.text(c.additions), nullptr);
    }
}

// A hostile description can give one element a hundred thousand children: the list must not be
// enlarged (and, wherever realloc moves it, copied) once per block, which costs the square of
// its length.
TEST(XmlNodeTest, ALongListIsEnlargedFewTimes) {
    XmlNode node = make_document_node();
    int enlargements = 0;
    int capacity = 0;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_NE(node.add_text(owned("x")), nullptr);
        if (node.list_capacity(XmlEntryKind::text) != capacity) {
            capacity = node.list_capacity(XmlEntryKind::text);
            ++enlargements;
        }
    }
    EXPECT_GE(capacity, 100000);
    EXPECT_LT(enlargements, 120);  // one per block would be 2000
    EXPECT_GE(node.order_capacity(), 100000);
    EXPECT_STREQ(node.text(99999), "x");
}

TEST(XmlNodeTest, AdditionsAfterATrimKeepEveryItem) {
    // A short trimmed list sits in the element record, a long one in its own block; both must
    // move intact into fresh room when something is added after all.
    for (const int before_trim : {1, 60}) {
        SCOPED_TRACE(before_trim);
        XmlNode node = make_document_node();
        for (int i = 0; i < before_trim; ++i) {
            ASSERT_NE(node.add_text(owned(std::to_string(i).c_str())), nullptr);
        }
        node.trim_lists();
        ASSERT_EQ(node.list_capacity(XmlEntryKind::text), before_trim);
        ASSERT_NE(node.add_text(owned("late")), nullptr);
        EXPECT_EQ(node.list_capacity(XmlEntryKind::text), before_trim + 50);
        EXPECT_EQ(node.order_capacity(), before_trim + 150);
        for (int i = 0; i < before_trim; ++i) {
            EXPECT_EQ(node.text(i), std::to_string(i));
            EXPECT_EQ(node.order_entry(i), i * 4 + static_cast<int>(XmlEntryKind::text));
        }
        EXPECT_STREQ(node.text(before_trim), "late");
        EXPECT_EQ(node.order_entry(before_trim), before_trim * 4 + static_cast<int>(XmlEntryKind::text));
    }
}

TEST(XmlNodeTest, DeepChainIsDestroyedWithoutRecursion) {
    // Far deeper than any stack could unwind recursively (more so with sanitizer frames).
    constexpr int depth = 300000;
    XmlNode top = make_document_node();
    XmlNode tip = top;
    for (int i = 0; i < depth; ++i) {
        XmlNode next = tip.add_child(owned("n"), false);
        ASSERT_FALSE(next.is_empty());
        tip.trim_lists();
        tip = std::move(next);
    }
    tip = XmlNode();
    top = XmlNode();  // must return; ASan's leak check confirms every element was freed
    SUCCEED();
}

TEST(XmlNodeTest, FailedAllocationsLeaveTheElementUnchanged) {
    XmlNode node = make_document_node();
    node.add_text(owned("before"));
    XmlString name = owned("child");
    XmlString text = owned("text");
    xml_memory::fail_allocations_after(0);
    const bool child_added = !node.add_child(std::move(name), false).is_empty();
    const char* text_added = node.add_text(std::move(text));
    xml_memory::fail_allocations_after(-1);
    EXPECT_FALSE(child_added);
    // The text list already had room, so only the child needed memory.
    EXPECT_STREQ(text_added, "text");
    EXPECT_EQ(node.children_total(), 0);
    EXPECT_EQ(dump_xml(node), "#document{\"before\" \"text\"}");
}

}  // namespace
