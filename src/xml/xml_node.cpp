#include "xml/xml_node.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "xml/xml_compare.h"
#include "xml/xml_memory.h"
#include "xml/xml_parser.h"

namespace {

constexpr std::int32_t item_block = 50;    // children, texts, clears, attributes
constexpr std::int32_t order_block = 150;  // the order list holds an entry for every item

// A growable array of plain records. It grows in blocks so an element with many children
// does not reallocate on every addition, and is trimmed to its exact count when the element
// closes. Failed growth leaves the array as it was and reports false.
//
// A trimmed list of at most InlineCount items lives in room inside the element record itself:
// most elements end with one text run or a handful of children, and keeping those exact-size
// arrays out of the allocator saves an allocation on close and a free on teardown.
template <typename Item, std::int32_t Block, std::int32_t InlineCount>
class BlockList {
    static_assert(std::is_trivially_copyable_v<Item>, "items are moved with realloc");

public:
    BlockList() = default;
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;
    ~BlockList() { release_block(); }

    std::int32_t count() const noexcept { return count_; }
    std::int32_t capacity() const noexcept { return capacity_; }
    Item& operator[](std::int32_t index) noexcept { return items_[index]; }
    const Item& operator[](std::int32_t index) const noexcept { return items_[index]; }

    // Makes room for one more item following the block rule: room for `block` at the first
    // addition, and count + block + 1 whenever the count is one below a multiple of block.
    bool make_room() noexcept {
        constexpr std::int32_t block = Block;
        if (count_ < capacity_ && (count_ % block != block - 1 || count_ >= large_list)) {
            return true;  // the common case: room left and no block boundary
        }
        std::int32_t wanted = capacity_;
        if (items_ == nullptr) {
            wanted = block;
        } else if (count_ >= large_list) {
            // A list this long (only a hostile document has one) would be copied over and over
            // by the block step, at a cost that grows with the square of its length wherever
            // realloc has to move it: it grows by half once full.
            if (count_ > std::numeric_limits<std::int32_t>::max() - count_ / 2) {
                return false;
            }
            wanted = count_ + count_ / 2;
        } else if (count_ % block == block - 1) {
            if (count_ > std::numeric_limits<std::int32_t>::max() - block - 1) {
                return false;
            }
            wanted = count_ + block + 1;
        }
        if (wanted <= count_) {
            // Only after a trim: the rule above assumes untrimmed room.
            if (count_ > std::numeric_limits<std::int32_t>::max() - block) {
                return false;
            }
            wanted = count_ + block;
        }
        if (wanted == capacity_) {
            return true;
        }
        return resize(wanted);
    }

    // Call only after make_room succeeded.
    void append(const Item& item) noexcept { items_[count_++] = item; }

    void remove_at(std::int32_t index) noexcept {
        std::memmove(items_ + index, items_ + index + 1, sizeof(Item) * static_cast<std::size_t>(count_ - index - 1));
        --count_;
    }

    void trim() noexcept {
        if (capacity_ == count_) {
            return;
        }
        if (count_ == 0) {
            release_block();
            items_ = nullptr;
            capacity_ = 0;
        } else if (count_ <= InlineCount) {
            std::memcpy(inline_items_, items_, sizeof(Item) * static_cast<std::size_t>(count_));
            release_block();
            items_ = inline_items_;
            capacity_ = count_;
        } else {
            // A fresh exact-size block rather than an in-place shrink: splitting the block
            // leaves fragments that make every later allocation slower, while the whole
            // block goes straight back to the allocator's cache for the next element.
            void* exact = xml_memory::allocate(sizeof(Item) * static_cast<std::size_t>(count_));
            if (exact == nullptr) {
                return;  // keeping the larger block is harmless
            }
            std::memcpy(exact, items_, sizeof(Item) * static_cast<std::size_t>(count_));
            release_block();
            items_ = static_cast<Item*>(exact);
            capacity_ = count_;
        }
    }

private:
    bool on_heap() const noexcept { return items_ != nullptr && items_ != inline_items_; }

    static constexpr std::size_t first_block_bytes = sizeof(Item) * static_cast<std::size_t>(Block);
    // From this count on a list grows by half instead of by one block.
    static constexpr std::int32_t large_list = 100 * Block;

    void release_block() noexcept {
        if (!on_heap()) {
            return;
        }
        if (capacity_ == Block) {
            xml_memory::release_list_block(items_, first_block_bytes);
        } else {
            std::free(items_);
        }
    }

    bool resize(std::int32_t wanted) noexcept {
        const std::size_t bytes = sizeof(Item) * static_cast<std::size_t>(wanted);
        if (on_heap()) {
            void* grown = xml_memory::reallocate(items_, bytes);
            if (grown == nullptr) {
                return false;
            }
            items_ = static_cast<Item*>(grown);
        } else {
            void* fresh = wanted == Block ? xml_memory::allocate_list_block(bytes) : xml_memory::allocate(bytes);
            if (fresh == nullptr) {
                return false;
            }
            if (count_ != 0) {
                std::memcpy(fresh, items_, sizeof(Item) * static_cast<std::size_t>(count_));
            }
            items_ = static_cast<Item*>(fresh);
        }
        capacity_ = wanted;
        return true;
    }

    Item* items_ = nullptr;
    std::int32_t count_ = 0;
    std::int32_t capacity_ = 0;
    Item inline_items_[InlineCount];
};

void free_owned(const char* text) noexcept {
    // The tree hands out const views; the element itself owns and frees the bytes.
    std::free(const_cast<char*>(text));
}

}  // namespace

struct XmlNodeData {
    char* name = nullptr;  // null only for the parser's document node
    // Inline room sized for the usual shapes: a leaf with one text run, an element with a
    // few children, a tag with an attribute or two.
    BlockList<XmlNodeData*, item_block, 4> children;  // each entry holds one reference on its child
    BlockList<char*, item_block, 1> texts;
    BlockList<XmlClearSection, item_block, 1> clears;
    BlockList<XmlAttribute, item_block, 2> attributes;
    std::int32_t is_declaration = 0;
    XmlNodeData* parent = nullptr;
    BlockList<std::int32_t, order_block, 6> order;  // index * 4 + kind, in the order items were added
    std::int32_t ref_count = 1;
    XmlNodeData* next_to_destroy = nullptr;  // links the work list of an iterative teardown

    std::int32_t item_count() const noexcept {
        return children.count() + texts.count() + clears.count() + attributes.count();
    }
};

struct XmlNodeAccess {
    static XmlNode adopt(XmlNodeData* data) noexcept { return XmlNode(data); }
};

const XmlNode xml_empty_node;

namespace {

const XmlAttribute empty_attribute{};

XmlNodeData* create_node_data(char* name, bool is_declaration, XmlNodeData* parent) noexcept {
    void* storage = xml_memory::allocate(sizeof(XmlNodeData));
    if (storage == nullptr) {
        return nullptr;
    }
    auto* data = ::new (storage) XmlNodeData();
    data->name = name;
    data->is_declaration = is_declaration ? 1 : 0;
    data->parent = parent;
    return data;
}

void free_contents(XmlNodeData* data) noexcept {
    for (std::int32_t i = 0; i < data->texts.count(); ++i) {
        std::free(data->texts[i]);
    }
    for (std::int32_t i = 0; i < data->clears.count(); ++i) {
        free_owned(data->clears[i].content);
    }
    for (std::int32_t i = 0; i < data->attributes.count(); ++i) {
        free_owned(data->attributes[i].name);
        free_owned(data->attributes[i].value);
    }
    std::free(data->name);
    data->~XmlNodeData();
    std::free(data);
}

// Destroys an element whose count reached zero, and every descendant that no other handle
// holds. Iterative, so that tearing down a deeply nested tree cannot exhaust the stack.
void destroy_tree(XmlNodeData* first) noexcept {
    first->next_to_destroy = nullptr;
    XmlNodeData* pending = first;
    while (pending != nullptr) {
        XmlNodeData* dying = pending;
        pending = dying->next_to_destroy;
        for (std::int32_t i = 0; i < dying->children.count(); ++i) {
            XmlNodeData* child = dying->children[i];
            child->parent = nullptr;  // survivors held by other handles end up detached
            if (--child->ref_count == 0) {
                child->next_to_destroy = pending;
                pending = child;
            }
        }
        free_contents(dying);
    }
}

// An element released while still listed by its parent takes itself out of the parent's
// lists. The parser never gets here (a listed child always holds its entry's reference); it
// keeps the parent's lists consistent should a caller ever drop that reference otherwise.
void detach_from_parent(XmlNodeData* data) noexcept {
    XmlNodeData* parent = data->parent;
    data->parent = nullptr;
    std::int32_t position = -1;
    for (std::int32_t i = 0; i < parent->children.count(); ++i) {
        if (parent->children[i] == data) {
            position = i;
            break;
        }
    }
    if (position < 0) {
        return;
    }
    parent->children.remove_at(position);
    const std::int32_t removed_entry = position * 4 + static_cast<std::int32_t>(XmlEntryKind::child);
    bool removed = false;
    for (std::int32_t i = 0; i < parent->order.count(); ++i) {
        if (!removed && parent->order[i] == removed_entry) {
            parent->order.remove_at(i);
            removed = true;
            --i;
        } else if (removed && (parent->order[i] & 3) == static_cast<std::int32_t>(XmlEntryKind::child)) {
            parent->order[i] -= 4;
        }
    }
}

void release(XmlNodeData* data) noexcept {
    if (data == nullptr || --data->ref_count > 0) {
        return;
    }
    if (data->parent != nullptr) {
        detach_from_parent(data);
    }
    destroy_tree(data);
}

const char* local_name(const char* name) noexcept {
    const char* colon = std::strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// Reserves room in a list and in `order` together, so a failure changes neither.
template <typename List>
bool make_room_with_order(XmlNodeData* data, List& list) noexcept {
    return list.make_room() && data->order.make_room();
}

template <typename List, typename Item>
void append_with_order(XmlNodeData* data, List& list, const Item& item, XmlEntryKind kind) noexcept {
    const std::int32_t entry = list.count() * 4 + static_cast<std::int32_t>(kind);
    list.append(item);
    data->order.append(entry);
}

}  // namespace

XmlString copy_xml_string(const char* start, std::size_t length) {
    if (start == nullptr || length == std::numeric_limits<std::size_t>::max()) {
        return XmlString();
    }
    auto* copy = static_cast<char*>(xml_memory::allocate(length + 1));
    if (copy == nullptr) {
        return XmlString();
    }
    std::memcpy(copy, start, length);
    copy[length] = '\0';
    return XmlString(copy);
}

// ---- handle lifetime ----

XmlNode::XmlNode(const XmlNode& other) noexcept : data_(other.data_) {
    if (data_ != nullptr) {
        ++data_->ref_count;
    }
}

XmlNode& XmlNode::operator=(const XmlNode& other) noexcept {
    if (data_ != other.data_) {
        XmlNodeData* previous = data_;
        data_ = other.data_;
        if (data_ != nullptr) {
            ++data_->ref_count;
        }
        release(previous);
    }
    return *this;
}

XmlNode::XmlNode(XmlNode&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }

XmlNode& XmlNode::operator=(XmlNode&& other) noexcept {
    if (this != &other) {
        XmlNodeData* previous = data_;
        data_ = other.data_;
        other.data_ = nullptr;
        release(previous);
    }
    return *this;
}

XmlNode::~XmlNode() { release(data_); }

XmlNode XmlNode::share(XmlNodeData* data) noexcept {
    if (data != nullptr) {
        ++data->ref_count;
    }
    return XmlNode(data);
}

// ---- queries ----

const char* XmlNode::name() const noexcept { return data_ != nullptr ? data_->name : nullptr; }

const char* XmlNode::text(int index) const noexcept {
    if (data_ == nullptr || index < 0 || index >= data_->texts.count()) {
        return nullptr;
    }
    return data_->texts[index];
}

int XmlNode::child_count(const char* name) const noexcept {
    if (data_ == nullptr || name == nullptr) {
        return 0;
    }
    int matches = 0;
    for (std::int32_t i = 0; i < data_->children.count(); ++i) {
        if (xml_equal_ignoring_case(data_->children[i]->name, name)) {
            ++matches;
        }
    }
    return matches;
}

XmlNode XmlNode::next_child(const char* name, int* position) const noexcept {
    if (data_ == nullptr || name == nullptr) {
        return xml_empty_node;
    }
    const int start = position != nullptr && *position > 0 ? *position : 0;
    for (std::int32_t i = start; i < data_->children.count(); ++i) {
        if (xml_equal_ignoring_case(local_name(data_->children[i]->name), name)) {
            if (position != nullptr) {
                *position = i + 1;
            }
            return share(data_->children[i]);
        }
    }
    return xml_empty_node;
}

XmlNode XmlNode::child(const char* name, int index) const noexcept {
    int position = 0;
    for (int skipped = 0; skipped < index; ++skipped) {
        if (next_child(name, &position).is_empty()) {
            return xml_empty_node;  // matches ran out; every further call would be empty too
        }
    }
    return next_child(name, &position);
}

bool XmlNode::is_declaration() const noexcept { return data_ != nullptr && data_->is_declaration != 0; }

bool XmlNode::has_parent() const noexcept { return data_ != nullptr && data_->parent != nullptr; }

int XmlNode::children_total() const noexcept { return data_ != nullptr ? data_->children.count() : 0; }

XmlNode XmlNode::child_at(int position) const noexcept {
    if (data_ == nullptr || position < 0 || position >= data_->children.count()) {
        return xml_empty_node;
    }
    return share(data_->children[position]);
}

int XmlNode::text_count() const noexcept { return data_ != nullptr ? data_->texts.count() : 0; }

int XmlNode::attribute_count() const noexcept { return data_ != nullptr ? data_->attributes.count() : 0; }

const XmlAttribute* XmlNode::attribute(int index) const noexcept {
    if (data_ == nullptr || index < 0 || index >= data_->attributes.count()) {
        return nullptr;
    }
    return &data_->attributes[index];
}

int XmlNode::clear_count() const noexcept { return data_ != nullptr ? data_->clears.count() : 0; }

const XmlClearSection* XmlNode::clear(int index) const noexcept {
    if (data_ == nullptr || index < 0 || index >= data_->clears.count()) {
        return nullptr;
    }
    return &data_->clears[index];
}

int XmlNode::order_count() const noexcept { return data_ != nullptr ? data_->order.count() : 0; }

int XmlNode::order_entry(int index) const noexcept {
    if (data_ == nullptr || index < 0 || index >= data_->order.count()) {
        return -1;
    }
    return data_->order[index];
}

int XmlNode::list_capacity(XmlEntryKind kind) const noexcept {
    if (data_ == nullptr) {
        return 0;
    }
    switch (kind) {
    case XmlEntryKind::child:
        return data_->children.capacity();
    case XmlEntryKind::attribute:
        return data_->attributes.capacity();
    case XmlEntryKind::text:
        return data_->texts.capacity();
    case XmlEntryKind::clear:
        return data_->clears.capacity();
    }
    return 0;
}

int XmlNode::order_capacity() const noexcept { return data_ != nullptr ? data_->order.capacity() : 0; }

int XmlNode::reference_count() const noexcept { return data_ != nullptr ? data_->ref_count : 0; }

const XmlAttribute& XmlNode::shared_empty_attribute() noexcept { return empty_attribute; }

// ---- builders ----

XmlNode XmlNode::add_child(XmlString name, bool is_declaration) noexcept {
    if (data_ == nullptr || name == nullptr || !make_room_with_order(data_, data_->children)) {
        return xml_empty_node;
    }
    XmlNodeData* child = create_node_data(name.get(), is_declaration, data_);
    if (child == nullptr) {
        return xml_empty_node;
    }
    name.release();  // now owned by the child
    append_with_order(data_, data_->children, child, XmlEntryKind::child);  // the child's one reference
    return share(child);
}

const XmlAttribute* XmlNode::add_attribute(XmlString name, XmlString value) noexcept {
    if (data_ == nullptr || name == nullptr || !make_room_with_order(data_, data_->attributes)) {
        return &empty_attribute;
    }
    append_with_order(data_, data_->attributes, XmlAttribute{name.release(), value.release()},
                      XmlEntryKind::attribute);
    return &data_->attributes[data_->attributes.count() - 1];
}

const char* XmlNode::add_text(XmlString text) noexcept {
    if (data_ == nullptr || text == nullptr || !make_room_with_order(data_, data_->texts)) {
        return nullptr;
    }
    char* stored = text.release();
    append_with_order(data_, data_->texts, stored, XmlEntryKind::text);
    return stored;
}

bool XmlNode::add_clear(const char* opener, XmlString content, const char* closer) noexcept {
    if (data_ == nullptr || content == nullptr || !make_room_with_order(data_, data_->clears)) {
        return false;
    }
    append_with_order(data_, data_->clears, XmlClearSection{opener, content.release(), closer}, XmlEntryKind::clear);
    return true;
}

void XmlNode::trim_lists() noexcept {
    if (data_ == nullptr) {
        return;
    }
    data_->children.trim();
    data_->texts.trim();
    data_->clears.trim();
    data_->attributes.trim();
    data_->order.trim();
}

XmlNode make_document_node() noexcept {
    XmlNodeData* data = create_node_data(nullptr, false, nullptr);
    return data != nullptr ? XmlNodeAccess::adopt(data) : XmlNode();
}
