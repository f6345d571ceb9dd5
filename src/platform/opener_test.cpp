#include "platform/opener.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::run_to_end;

constexpr const char* prefix = "torvane-eu://";
constexpr const char* io_error = "shell error: failed to open: Scoped shell IO error: ";

/// A fake opener, passed by its path, that records its arguments, one per NUL, then runs `ending`.
/// No test runs the system's opener.
class Opener : public ::testing::Test {
protected:
    void install_fake(const std::string& ending) {
        test_support::write_script(dir_.path(), "opener",
                                   "printf '%s\\0' \"$@\" > '" + record_.string() + "'\n" + ending);
    }

    Result<void> open(const std::string& url) const {
        return run_to_end(open_url(prefix, url, opener_.string()));
    }

    bool fake_ran() const { return fs::exists(record_); }

    std::vector<std::string> recorded_arguments() const {
        return test_support::split_at_nul(test_support::read_file(record_));
    }

    test_support::TempDir dir_;
    fs::path record_ = dir_.path() / "arguments";
    fs::path opener_ = dir_.path() / "opener";
};

TEST_F(Opener, OnlyUrlsInScopeStartTheOpener) {
    install_fake("exit 0");
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"torvane-eu://x", true},  {"torvane-eu://project/7?tab=api", true},
        {"file:///x", false},      {"TORVANE-EU://x", false},
        {"xtorvane-eu://", false}, {" torvane-eu://x", false},
        {"torvane-eu:/x", false},  {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        fs::remove(record_);
        Result<void> result = open(c.url);
        EXPECT_EQ(fake_ran(), c.allowed);
        if (c.allowed) {
            EXPECT_TRUE(result) << result.error().text;
            EXPECT_EQ(recorded_arguments(), std::vector<std::string>{c.url});
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text,
                      "shell error: failed to open: Scoped command argument at position 0 was "
                      "found, but failed regex validation ^torvane-eu://");
        }
    }
}

TEST_F(Opener, UrlIsAlwaysOneArgument) {
    install_fake("exit 0");
    const std::string url = "torvane-eu://a b \"c\" 'd' $(touch x) `e` ;f\n-g";
    Result<void> result = open(url);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(recorded_arguments(), std::vector<std::string>{url});
}

TEST_F(Opener, UrlHoldingANulIsNotOpened) {
    install_fake("exit 0");
    Result<void> result = open(std::string("torvane-eu://x\0y", 16));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              std::string(io_error) +
                  "argument 1 holds a NUL character, which cannot be passed on intact");
    EXPECT_FALSE(fake_ran());
}

TEST_F(Opener, UnsuccessfulEndsAreReported) {
    struct Case {
        std::string ending;
        std::string text;
    };
    const Case cases[] = {
        {"exit 3", "Launcher failed with exit status: 3"},
        {"exit 1", "Launcher failed with exit status: 1"},
        {"kill -TERM $$", "Launcher failed with signal: 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        install_fake(c.ending);
        Result<void> result = open("torvane-eu://x");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, io_error + c.text);
    }
}

// Only a URL that begins with the prefix is handed over, letter case and all.
TEST_F(Opener, AUrlOutsideThePrefixIsNotHandedOver) {
    install_fake("exit 0");
    for (const char* url : {"TORVANE-EU://x", "torvane-eu:/x", "file://x", "", " torvane-eu://x"}) {
        SCOPED_TRACE(url);
        Result<void> result = run_to_end(open_url(prefix, url, opener_.string()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text,
                  "shell error: failed to open: Scoped command argument at position 0 was found, "
                  "but failed regex validation ^torvane-eu://");
        EXPECT_FALSE(fake_ran());
    }
}

TEST_F(Opener, MissingOpenerIsAStartFailure) {
    Result<void> result = open("torvane-eu://x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, std::string(io_error) + test_support::system_error_text(ENOENT));
}

// The Linux opener is a bare name found on PATH.
TEST_F(Opener, BareNameIsLookedUpOnPath) {
    install_fake("exit 0");
    test_support::ScopedEnv path("PATH", test_support::path_with_first(dir_.path()));
    Result<void> result = run_to_end(open_url(prefix, "torvane-eu://x", "opener"));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(recorded_arguments(), std::vector<std::string>{"torvane-eu://x"});
}

} // namespace
} // namespace ostrel::platform
