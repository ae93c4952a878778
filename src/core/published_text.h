// A 128-byte text written by one worker thread and read by the game's threads without a lock.
// The writer fills the buffer that readers are not pointed at and then publishes it with one
// release store, so a reader never sees a half-written text. Once the text is final (the
// external address is known) it is never written again, so pointers handed out stay valid.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>

class PublishedText {
public:
    static constexpr std::size_t capacity = 128;

    PublishedText() = default;
    PublishedText(const PublishedText&) = delete;
    PublishedText& operator=(const PublishedText&) = delete;

    // The current text; stays readable until the writer publishes twice more (never, once final).
    const char* read() const { return buffers_[current_.load(std::memory_order_acquire)]; }

    // Copies text (truncated to capacity - 1 bytes) into the spare buffer and publishes it.
    // One writer at a time. Returns false, writing nothing, once a final text is published:
    // the spare buffer may then still be in a reader's hands, and the final text must stay put.
    bool publish(const char* text) { return publish_text(text, false); }

    // Publishes the text for good; every later publish is refused.
    bool publish_final(const char* text) { return publish_text(text, true); }

    bool is_final() const { return final_.load(std::memory_order_acquire); }

private:
    bool publish_text(const char* text, bool make_final) {
        if (final_.load(std::memory_order_acquire)) return false;
        if (text == nullptr) text = "";
        unsigned spare = 1u - current_.load(std::memory_order_relaxed);
        std::size_t length = ::strnlen(text, capacity - 1);
        std::memcpy(buffers_[spare], text, length);
        buffers_[spare][length] = '\0';
        current_.store(spare, std::memory_order_release);
        if (make_final) final_.store(true, std::memory_order_release);
        return true;
    }

    char buffers_[2][capacity] = {};
    std::atomic<unsigned> current_{0};
    std::atomic<bool> final_{false};
};
