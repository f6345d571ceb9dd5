#include "base/log_console.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/test_support.hpp"

namespace ostrel::log {
namespace {

using namespace std::chrono_literals;
using Entry = ConsoleWriter::Entry;

using test_support::Pipe;

Entry gap_note(std::uint64_t dropped, const Entry& next) {
    return Entry{fmt::format("[{} dropped before {}]\n", dropped, next.message), next.level, "app",
                 ""};
}

// Runs `work` on a thread of its own; fails the test instead of hanging when it blocks.
template <class Work>
void without_blocking(Work work) {
    auto done = std::async(std::launch::async, work);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the caller was held";
    done.get();
}

TEST(ConsoleWriter, StuckReaderNeverHoldsTheCallerAndTheGapIsCounted) {
    Pipe pipe;
    const std::string padding(1000, 'x');
    int offered = 0;
    int accepted = 0;
    ConsoleWriter writer(pipe.writer(), 8 * 1024, gap_note);
    const auto offer = [&](std::string text, std::string message) {
        ++offered;
        const bool queued = writer.offer({std::move(text), Level::info, "app", std::move(message)});
        accepted += queued;
        return queued;
    };
    // Fills the pipe, which nobody reads, until the writer is stuck on it; then the queue fills
    // and later offers are refused, without waiting.
    without_blocking([&] {
        for (int i = 0;; ++i) {
            if (!offer(fmt::format("{} {}\n", i, padding), std::to_string(i)) &&
                !writer.drain_until(std::chrono::steady_clock::now() + 1s))
                break;
        }
        EXPECT_FALSE(writer.drain_until(std::chrono::steady_clock::now() + 50ms));
        for (int i = 0; i < 100; ++i)
            EXPECT_FALSE(offer("refused " + padding + "\n", "refused"));
    });

    // Once the reader is back, the next entry accepted goes out after a note about the gap.
    std::string seen;
    do
        seen += pipe.read_available();
    while (!offer("last\n", "last"));
    while (!writer.drain_until(std::chrono::steady_clock::now() + 10ms))
        seen += pipe.read_available();
    seen += pipe.read_available();

    // Every offer is either written, in order, or counted in the note that follows its gap.
    std::uint64_t counted = 0;
    int written = 0;
    int previous = -1;
    const std::string_view note_head = "[";
    for (std::size_t start = 0, end; (end = seen.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = seen.substr(start, end - start);
        if (line.starts_with(note_head)) {
            counted += std::stoull(line.substr(note_head.size()));
            continue;
        }
        ++written;
        if (line == "last")
            continue;
        ASSERT_FALSE(line.starts_with("refused"));
        const int number = std::stoi(line);
        EXPECT_GT(number, previous);
        previous = number;
    }
    EXPECT_EQ(written, accepted);
    EXPECT_EQ(static_cast<int>(counted) + written, offered);
    EXPECT_NE(seen.find(" dropped before last]\n"), std::string::npos);
}

TEST(ConsoleWriter, AGapAtTheEndIsToldWhenDrainedOrDestroyed) {
    for (const bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "drained" : "destroyed");
        Pipe pipe;
        {
            // Larger than the whole queue, so refused whatever the writer has done meanwhile.
            ConsoleWriter writer(pipe.writer(), 8, gap_note);
            EXPECT_FALSE(writer.offer({"0123456789\n", Level::warn, "app", "a"}));
            EXPECT_FALSE(writer.offer({"0123456789\n", Level::error, "app", "b"}));
            if (drained) {
                EXPECT_TRUE(writer.drain_until(std::chrono::steady_clock::now() + 10s));
                EXPECT_EQ(pipe.read_available(), "[2 dropped before ]\n");
            }
        }
        EXPECT_EQ(pipe.read_available(), drained ? "" : "[2 dropped before ]\n");
    }
}

TEST(ConsoleWriter, ReportsEachEntryItCouldNotWrite) {
    // SIGPIPE would end the test instead of failing the write.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.close_reader();
    std::mutex mutex;
    std::vector<std::string> failures;
    {
        ConsoleWriter writer(pipe.writer(), 1024, gap_note,
                             [&](const Entry& entry, const Error& error) {
                                 std::lock_guard lock(mutex);
                                 failures.push_back(entry.message + ": " + error.text);
                             });
        writer.offer({"one\n", Level::info, "app", "one"});
        writer.offer({"two\n", Level::error, "x", "two"});
    }
    std::signal(SIGPIPE, previous);
    const std::string broken_pipe = test_support::system_error_text(EPIPE);
    EXPECT_EQ(failures, (std::vector<std::string>{"one: " + broken_pipe, "two: " + broken_pipe}));
}

TEST(ConsoleWriter, DestructionWritesWhatIsQueued) {
    Pipe pipe;
    {
        ConsoleWriter writer(pipe.writer(), 1024, gap_note);
        for (int i = 0; i < 10; ++i)
            writer.offer({fmt::format("{}\n", i), Level::info, "app", ""});
    }
    EXPECT_EQ(pipe.read_available(), "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n");
}

} // namespace
} // namespace ostrel::log
