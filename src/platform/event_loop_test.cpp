#include "platform/event_loop.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(EventLoopDeathTest, DeliversReadyThenKeepsTheThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_accessory_activation_policy();
    // The ready event arrives, and the loop would hold the thread for good afterwards.
    EXPECT_EXIT(
        run_event_loop([](RunEvent event) { std::_Exit(event == RunEvent::ready ? 7 : 1); }),
        testing::ExitedWithCode(7), "");
}

} // namespace
} // namespace ostrel::platform
