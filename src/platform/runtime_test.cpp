#include "platform/runtime.hpp"

#include <chrono>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

// Each task blocks its thread until it hears from the other, so both finish only when they run
// on two workers at once.
boost::asio::awaitable<void> meet(std::promise<void>& mine, std::shared_future<void> other,
                                  std::promise<bool>& met) {
    mine.set_value();
    met.set_value(other.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    co_return;
}

TEST(Runtime, RunsTasksOnAtLeastTwoWorkers) {
    std::promise<void> a_started, b_started;
    std::promise<bool> a_met, b_met;
    {
        Runtime runtime;
        runtime.spawn(meet(a_started, b_started.get_future().share(), a_met));
        runtime.spawn(meet(b_started, a_started.get_future().share(), b_met));
        EXPECT_TRUE(a_met.get_future().get());
        EXPECT_TRUE(b_met.get_future().get());
    } // the destructor stops and joins the workers
}

} // namespace
} // namespace ostrel::platform
