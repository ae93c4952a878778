#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/published_text.h"

namespace {

TEST(PublishedText, TruncatesAndFreezesOnceFinal) {
    PublishedText text;
    EXPECT_STREQ(text.read(), "");
    std::string long_text(300, 'a');
    EXPECT_TRUE(text.publish(long_text.c_str()));
    EXPECT_EQ(std::strlen(text.read()), PublishedText::capacity - 1);

    EXPECT_TRUE(text.publish("Querying IP..."));
    EXPECT_TRUE(text.publish_final("203.0.113.7"));
    const char* handed_out = text.read();
    EXPECT_FALSE(text.publish("Failed to read: x\n"));
    EXPECT_FALSE(text.publish_final("1.1.1.1"));
    EXPECT_EQ(text.read(), handed_out);
    EXPECT_STREQ(handed_out, "203.0.113.7");
    EXPECT_TRUE(text.is_final());
}

// One writer, one reader, as the query thread and the game thread. The writer publishes again
// only after the reader has seen its last text, which is the pace the two really keep (a query
// at most per showing of the window). Every read must be one whole text; TSan checks the rest.
TEST(PublishedText, ReaderSeesOnlyWholeTextsWhileWriterPublishes) {
    PublishedText text;
    text.publish("Querying IP...");
    constexpr int rounds = 2000;
    std::atomic<int> seen{-1};
    std::atomic<bool> torn{false};
    // Both sides stop at a deadline rather than after a spin count: on a loaded machine either
    // thread may be starved for seconds, and a spin budget then ends one side early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
    std::thread reader([&] {
        int last = -1;
        while (last < rounds - 1 && in_time()) {
            const char* current = text.read();
            char copy[PublishedText::capacity];
            std::memcpy(copy, current, sizeof copy);
            copy[sizeof copy - 1] = '\0';
            if (std::strncmp(copy, "text ", 5) != 0) {
                if (std::strcmp(copy, "Querying IP...") != 0) torn = true;
                std::this_thread::yield();
                continue;
            }
            int number = std::atoi(copy + 5);
            // Each text is "text N" padded with N's last digit: any mix shows.
            std::string expected = "text " + std::to_string(number) + " ";
            expected.append(100, static_cast<char>('0' + number % 10));
            if (expected != copy) torn = true;
            last = number;
            seen.store(number, std::memory_order_release);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < rounds; ++round) {
        std::string next = "text " + std::to_string(round) + " ";
        next.append(100, static_cast<char>('0' + round % 10));
        text.publish(next.c_str());
        while (seen.load(std::memory_order_acquire) < round && in_time()) {
            std::this_thread::yield();
        }
    }
    reader.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(seen.load(), rounds - 1);
}

}  // namespace
