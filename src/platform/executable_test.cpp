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

TEST(Executable, BundleExecutableIsNameDotAppContentsMacOsName) {
    const struct {
        const char* path;
        bool in_bundle;
    } cases[] = {
        {"/Applications/X.app/Contents/MacOS/X", true},
        {"X.app/Contents/MacOS/X", true},
        {"/Applications/X 2.app/Contents/MacOS/X", false},
        {"/Applications/Y.app/Contents/MacOS/X", false},
        {"/Applications/X.app/Contents/MacOS/Y", false},
        {"/Applications/X.app/Contents/Resources/X", false},
        {"Contents/MacOS/X", false},
        {"/opt/tools/X", false},
        {"X", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_bundle_executable(c.path, "X"), c.in_bundle);
    }
}

} // namespace
} // namespace ostrel::platform
