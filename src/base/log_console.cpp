#include "base/log_console.hpp"

#include <utility>

#include "base/file.hpp"

namespace ostrel::log {

ConsoleWriter::ConsoleWriter(int fd, std::size_t capacity, GapEntry gap, FailureHandler on_failure)
    : fd_(fd)
    , capacity_(capacity)
    , gap_(std::move(gap))
    , on_failure_(std::move(on_failure))
    , thread_([this] { run(); }) {}

ConsoleWriter::~ConsoleWriter() {
    {
        std::lock_guard lock(mutex_);
        queue_gap_note_for_the_end();
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void ConsoleWriter::queue_gap_note(const Entry& next) {
    if (dropped_ == 0)
        return;
    // The note about the gap may pass the capacity by its own few bytes.
    Entry note = gap_(std::exchange(dropped_, 0), next);
    queued_bytes_ += note.text.size();
    queue_.push_back(std::move(note));
}

void ConsoleWriter::queue_gap_note_for_the_end() {
    // No entry follows a gap at the end to carry its note, so it stands for the last one dropped.
    queue_gap_note(Entry{{}, last_dropped_level_, {}, {}});
}

bool ConsoleWriter::offer(Entry entry) {
    {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ + entry.text.size() > capacity_) {
            ++dropped_;
            last_dropped_level_ = entry.level;
            return false;
        }
        queue_gap_note(entry);
        queued_bytes_ += entry.text.size();
        queue_.push_back(std::move(entry));
    }
    queued_.notify_one();
    return true;
}

bool ConsoleWriter::drain_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Whoever drains wants all said, the entries dropped since the last one queued included.
    if (dropped_ > 0) {
        queue_gap_note_for_the_end();
        queued_.notify_one();
    }
    return idle_.wait_until(lock, deadline, [this] { return queue_.empty() && !writing_; });
}

void ConsoleWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty())
            return;
        std::deque<Entry> batch;
        batch.swap(queue_);
        writing_ = true;
        lock.unlock();
        // Each entry is written on its own, so a failure names the record it lost. The bytes stay
        // counted until written: a stuck descriptor keeps the queue full.
        std::size_t written_bytes = 0;
        for (const Entry& entry : batch) {
            const Result<void> written = file::write_all(fd_, entry.text);
            if (!written && on_failure_)
                on_failure_(entry, written.error());
            written_bytes += entry.text.size();
        }
        lock.lock();
        queued_bytes_ -= written_bytes;
        writing_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
}

} // namespace ostrel::log
