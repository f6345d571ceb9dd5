#include "platform/runtime.hpp"

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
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

TEST(Runtime, EachExecutorHasAThreadOfItsOwn) {
    Runtime runtime;
    ASSERT_GE(runtime.executors().size(), 2u);
    std::promise<void> a_started, b_started;
    std::promise<bool> a_met, b_met;
    boost::asio::co_spawn(runtime.executors()[0],
                          meet(a_started, b_started.get_future().share(), a_met),
                          boost::asio::detached);
    boost::asio::co_spawn(runtime.executors()[1],
                          meet(b_started, a_started.get_future().share(), b_met),
                          boost::asio::detached);
    EXPECT_TRUE(a_met.get_future().get());
    EXPECT_TRUE(b_met.get_future().get());

    // Everything posted to one executor runs on the same thread.
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i)
        boost::asio::post(runtime.executors()[1], [&, i] {
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
            if (i == 99)
                done.set_value();
        });
    done.get_future().wait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), 1u);
} // the destructor stops and joins the workers

} // namespace
} // namespace ostrel::platform
