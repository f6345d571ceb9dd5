#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace ostrel::log {

/// Bounds how many records of one kind that remote input can trigger over and over (say "Bad
/// incoming request") reach the log: at most `per_second` in each one-second window. Refused
/// records are counted; the first record admitted after them carries the count, so the log says
/// how many were left out. Thread-safe: one mutex, held for a few comparisons.
class RateLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `kind` names the records in the line about those left out; `per_second` is at least 1.
    RateLimit(std::string kind, unsigned per_second, Clock clock = &std::chrono::steady_clock::now);

    struct Verdict {
        bool admitted = false;
        /// On an admitted verdict: how many records were refused since the last admitted one.
        std::uint64_t left_out = 0;
    };

    Verdict admit();
    std::string_view kind() const { return kind_; }

private:
    const std::string kind_;
    const unsigned per_second_;
    const Clock clock_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    unsigned admitted_in_window_ = 0;
    std::uint64_t left_out_ = 0;
};

/// "<kind>: N similar records left out" ("1 similar record" for one), written before the record
/// that follows the gap.
std::string left_out_message(std::string_view kind, std::uint64_t count);

/// Writes a record through `limit`. When it is admitted and records were left out before it,
/// `left_out_message` goes first, at the same level and target. Nothing is counted or formatted
/// when the logger would not write the record anyway.
template <class... Args>
void limited(RateLimit& limit, Level level, std::string_view target,
             fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target))
        return;
    const RateLimit::Verdict verdict = limit.admit();
    if (!verdict.admitted)
        return;
    if (verdict.left_out > 0)
        write(level, target, left_out_message(limit.kind(), verdict.left_out));
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace ostrel::log
