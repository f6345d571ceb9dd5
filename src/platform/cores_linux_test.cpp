#include <gtest/gtest.h>

#include "platform/runtime.hpp"

#include <sched.h>

namespace ostrel::platform {
namespace {

TEST(Runtime, OneWorkerPerUsableCore) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof set, &set));
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&set)));
    Runtime runtime;
    EXPECT_EQ(runtime.workers().size(), usable_cores());
}

} // namespace
} // namespace ostrel::platform
