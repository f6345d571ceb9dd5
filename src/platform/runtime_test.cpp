#include "platform/runtime.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

// Each task blocks its thread until it hears from the other, so both finish only when they run
// on two threads at once.
boost::asio::awaitable<void> meet(std::promise<void>& mine, std::shared_future<void> other,
                                  std::promise<bool>& met) {
    mine.set_value();
    met.set_value(other.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    co_return;
}

TEST(Runtime, ControlAndEachWorkerHaveAThreadOfTheirOwn) {
    Runtime runtime(2);
    ASSERT_EQ(runtime.workers().size(), 2u);
    // A worker that blocks does not hold the control thread, nor another worker.
    std::promise<void> a_started, b_started, c_started;
    std::promise<bool> a_met, b_met, c_met;
    boost::asio::co_spawn(runtime.executor(),
                          meet(a_started, b_started.get_future().share(), a_met),
                          boost::asio::detached);
    boost::asio::co_spawn(runtime.workers()[0],
                          meet(b_started, c_started.get_future().share(), b_met),
                          boost::asio::detached);
    boost::asio::co_spawn(runtime.workers()[1],
                          meet(c_started, a_started.get_future().share(), c_met),
                          boost::asio::detached);
    EXPECT_TRUE(a_met.get_future().get());
    EXPECT_TRUE(b_met.get_future().get());
    EXPECT_TRUE(c_met.get_future().get());

    // Everything posted to one executor runs on the same thread.
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i)
        boost::asio::post(runtime.workers()[1], [&, i] {
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
            if (i == 99)
                done.set_value();
        });
    done.get_future().wait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), 1u);
} // the destructor stops and joins the threads

} // namespace
} // namespace ostrel::platform
