#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/result.hpp"

namespace ostrel::log {

/// Writes texts to a descriptor that the process shares with others (standard output, standard
/// error) on a thread of its own, through a bounded queue: a reader that is slow, stuck or gone
/// never holds a caller, and no lock is held while the descriptor is written. The descriptor keeps
/// its blocking mode, since other processes share it.
class ConsoleWriter {
public:
    /// One text to write, with the record it comes from (for the failure notice; a level of `off`
    /// for texts that are no record).
    struct Entry {
        std::string text;
        Level level = Level::off;
        std::string target;
        std::string message;
    };
    /// Makes the entry that says how many entries were dropped, written before `next`, the first
    /// one accepted after the gap.
    using GapEntry = std::function<Entry(std::uint64_t dropped, const Entry& next)>;
    /// Called on the writer's thread for an entry that could not be written whole.
    using FailureHandler = std::function<void(const Entry& entry, const Error& error)>;

    /// Starts the writer's thread on `fd`, which is borrowed and must stay open. The queue holds at
    /// most `capacity` bytes of text.
    ConsoleWriter(int fd, std::size_t capacity, GapEntry gap, FailureHandler on_failure = {});
    /// Writes what is queued (waiting for the descriptor as long as it takes), then ends the
    /// thread.
    ~ConsoleWriter();

    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    /// Queues `entry`, or, when the queue is full, drops it and counts it. Never waits for the
    /// descriptor. Returns whether the entry was queued.
    bool offer(Entry entry);

    /// Waits until everything queued so far has been written, or until `deadline`, with a note for
    /// the entries dropped since the last one queued (the destructor writes that note too).
    /// Returns whether the queue is empty.
    bool drain_until(std::chrono::steady_clock::time_point deadline);

private:
    void run();
    /// Queues the note about the entries dropped before `next`, if any. Holds `mutex_`.
    void queue_gap_note(const Entry& next);
    /// `queue_gap_note` for entries dropped with none accepted after them. Holds `mutex_`.
    void queue_gap_note_for_the_end();

    const int fd_;
    const std::size_t capacity_;
    const GapEntry gap_;
    const FailureHandler on_failure_;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable idle_;
    std::deque<Entry> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;
    Level last_dropped_level_ = Level::off;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace ostrel::log
