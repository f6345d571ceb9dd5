#include "base/log_rate_limit.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_test_support.hpp"

namespace ostrel::log {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A clock the test moves by hand; readable from any thread.
class ManualClock {
public:
    RateLimit::Clock function() {
        return [this] {
            return Time(std::chrono::nanoseconds(now_.load()));
        };
    }
    void set(std::chrono::nanoseconds since_start) { now_ = (start_ + since_start).count(); }

private:
    // Far from the clock's epoch, as a real steady clock is.
    const std::chrono::nanoseconds start_ = 1000h;
    std::atomic<std::chrono::nanoseconds::rep> now_{start_.count()};
};

TEST(RateLimit, AdmitsAFewPerSecondAndCountsTheRest) {
    ManualClock clock;
    RateLimit limit("Bad incoming request", 3, clock.function());
    struct Step {
        std::chrono::milliseconds at;
        bool admitted;
        std::uint64_t left_out;
    };
    const Step steps[] = {
        {0ms, true, 0},     {0ms, true, 0},     {10ms, true, 0},   {20ms, false, 0},
        {999ms, false, 0},  {1000ms, true, 2},  {1000ms, true, 0}, {1001ms, true, 0},
        {1500ms, false, 0}, {5000ms, true, 1},  {6000ms, true, 0}, {6999ms, true, 0},
        {6999ms, true, 0},  {6999ms, false, 0}, {7000ms, true, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        clock.set(step.at);
        const RateLimit::Verdict verdict = limit.admit();
        EXPECT_EQ(step.admitted, verdict.admitted);
        EXPECT_EQ(step.left_out, verdict.left_out);
    }
}

TEST(RateLimit, AtLeastOneRecordPerSecond) {
    ManualClock clock;
    RateLimit limit("x", 0, clock.function());
    EXPECT_TRUE(limit.admit().admitted);
    EXPECT_FALSE(limit.admit().admitted);
}

TEST(RateLimit, ConcurrentCallersShareOneBudget) {
    ManualClock clock;
    RateLimit limit("x", 50, clock.function());
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                admitted += limit.admit().admitted ? 1 : 0;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(50, admitted.load());
    clock.set(1s);
    const RateLimit::Verdict next = limit.admit();
    EXPECT_TRUE(next.admitted);
    EXPECT_EQ(8u * 1000 - 50, next.left_out);
}

using test_support::RecordingLogger;

TEST(RateLimit, LimitedRecordsSayHowManyWereLeftOut) {
    RecordingLogger& recorder = RecordingLogger::install();
    ManualClock clock;
    RateLimit limit("Bad incoming request", 2, clock.function());
    for (int i = 0; i < 5; ++i)
        limited(limit, Level::error, "ostrel::http", "Bad incoming request: {}", i);
    clock.set(1s);
    limited(limit, Level::error, "ostrel::http", "Bad incoming request: {}", 5);
    limited(limit, Level::error, "ostrel::http", "Bad incoming request: {}", 6);
    limited(limit, Level::error, "ostrel::http", "Bad incoming request: {}", 7);
    clock.set(2s);
    limited(limit, Level::error, "ostrel::http", "Bad incoming request: {}", 8);
    const std::string bad = "ERROR|ostrel::http|Bad incoming request: ";
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                    bad + "0",
                                    bad + "1",
                                    bad + "3 similar records left out",
                                    bad + "5",
                                    bad + "6",
                                    bad + "1 similar record left out",
                                    bad + "8",
                                }));
}

TEST(RateLimit, RecordsTheLoggerWouldDropUseNoBudget) {
    RecordingLogger::install(false);
    ManualClock clock;
    RateLimit limit("x", 1, clock.function());
    for (int i = 0; i < 10; ++i)
        limited(limit, Level::debug, "app", "dropped {}", i);
    RecordingLogger& recorder = RecordingLogger::install();
    limited(limit, Level::debug, "app", "written");
    EXPECT_EQ(recorder.lines(), std::vector<std::string>{"DEBUG|app|written"});
}

} // namespace
} // namespace ostrel::log
