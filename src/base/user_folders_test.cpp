#include "base/user_folders.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::user_folders {
namespace {

TEST(UserFolders, AVariableOrHomeCountsOnlyWhenAbsolute) {
    struct Case {
        const char* value;    // XDG_STATE_HOME; null: unset
        const char* home;     // null: unset
        std::string expected; // the folder, or the error's text
    };
    const std::string neither = "neither XDG_STATE_HOME nor HOME is an absolute path";
    const Case cases[] = {
        {"/state", "/home/u", "/state"},
        {nullptr, "/home/u", "/home/u/.local/state"},
        // Relative or empty values are invalid and ignored.
        {"state", "/home/u", "/home/u/.local/state"},
        {"", "/home/u", "/home/u/.local/state"},
        {nullptr, "home/u", neither},
        {"state", "", neither},
        {nullptr, nullptr, neither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " " +
                     (c.home ? c.home : "(unset)"));
        const auto folder = base_folder("XDG_STATE_HOME", c.value, c.home, ".local/state");
        EXPECT_EQ(c.expected, folder ? folder->string() : folder.error().text);
    }
}

} // namespace
} // namespace ostrel::user_folders
