#include "base/log_rate_limit.hpp"

#include <algorithm>

namespace ostrel::log {

RateLimit::RateLimit(std::string kind, unsigned per_second, Clock clock)
    : kind_(std::move(kind))
    , per_second_(std::max(per_second, 1u))
    , clock_(std::move(clock)) {}

RateLimit::Verdict RateLimit::admit() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        admitted_in_window_ = 0;
    }
    if (admitted_in_window_ >= per_second_) {
        ++left_out_;
        return {false, 0};
    }
    ++admitted_in_window_;
    return {true, std::exchange(left_out_, 0)};
}

std::string left_out_message(std::string_view kind, std::uint64_t count) {
    return fmt::format("{}: {} similar {} left out", kind, count,
                       count == 1 ? "record" : "records");
}

} // namespace ostrel::log
