#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/event_loop.hpp"

#import <AppKit/AppKit.h>

namespace ostrel::platform {
namespace {

void exit_on_sigterm(int) {
    std::_Exit(15);
}

// A quit request (what logout or shutdown sends) reaches the agent as SIGTERM, which stops it
// gracefully; AppKit must not end the process on its own first.
TEST(EventLoopMacosDeathTest, QuitRequestStopsTheAgentAsSigtermDoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, exit_on_sigterm);
            run_event_loop([](RunEvent event) {
                if (event == RunEvent::ready)
                    [NSApp terminate:nil];
            });
        },
        testing::ExitedWithCode(15), "");
}

} // namespace
} // namespace ostrel::platform
