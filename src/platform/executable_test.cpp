#include "platform/executable.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(Executable, ReportsThisTestProgram) {
    Result<std::filesystem::path> path = current_executable_path();
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "ostrel_platform_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

} // namespace
} // namespace ostrel::platform
