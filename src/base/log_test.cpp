#include "base/log.hpp"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

struct Expensive {};
int expensive_formats = 0;

} // namespace

template <>
struct fmt::formatter<Expensive> : fmt::formatter<std::string_view> {
    auto format(Expensive, fmt::format_context& context) const {
        ++expensive_formats;
        return fmt::formatter<std::string_view>::format("expensive", context);
    }
};

namespace ostrel::log {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

class MockLogger : public Logger {
public:
    MOCK_METHOD(bool, enabled, (Level level, std::string_view target), (const, override));
    MOCK_METHOD(void, write, (Level level, std::string_view target, std::string_view message),
                (override));
};

// Installs a strict mock and hands back a pointer that stays valid: installed loggers live on.
StrictMock<MockLogger>& install_mock() {
    auto owned = std::make_unique<StrictMock<MockLogger>>();
    StrictMock<MockLogger>& mock = *owned;
    install(std::move(owned));
    return mock;
}

TEST(Log, LevelNames) {
    const std::pair<Level, std::string_view> cases[] = {
        {Level::off, "OFF"},   {Level::error, "ERROR"}, {Level::warn, "WARN"},
        {Level::info, "INFO"}, {Level::debug, "DEBUG"}, {Level::trace, "TRACE"},
    };
    for (const auto& [level, name] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(level_name(level), name);
    }
}

TEST(Log, RecordBelowThresholdIsNeverFormatted) {
    StrictMock<MockLogger>& logger = install_mock();
    EXPECT_CALL(logger, enabled(Level::debug, std::string_view("app"))).WillOnce(Return(false));
    expensive_formats = 0;
    debug("app", "value {}", Expensive{});
    EXPECT_EQ(expensive_formats, 0);
}

TEST(Log, AdmittedRecordIsFormattedOnceAndWritten) {
    StrictMock<MockLogger>& logger = install_mock();
    EXPECT_CALL(logger, enabled(Level::error, std::string_view("ostrel::http")))
        .WillOnce(Return(true));
    EXPECT_CALL(logger, write(Level::error, std::string_view("ostrel::http"),
                              std::string_view("Err: 7 expensive")));
    expensive_formats = 0;
    error("ostrel::http", "Err: {} {}", 7, Expensive{});
    EXPECT_EQ(expensive_formats, 1);
}

TEST(Log, EscapedTextIsEscapedOnlyWhenWritten) {
    StrictMock<MockLogger>& logger = install_mock();
    EXPECT_CALL(logger, enabled(Level::debug, std::string_view("app"))).WillOnce(Return(true));
    EXPECT_CALL(logger, write(Level::debug, std::string_view("app"),
                              std::string_view("user (a\\nb\\0) is not authed")));
    debug("app", "user ({}) is not authed", escaped(std::string_view("a\nb\0", 4)));
}

TEST(Log, EachHelperUsesItsLevel) {
    StrictMock<MockLogger>& logger = install_mock();
    EXPECT_CALL(logger, enabled(_, _)).WillRepeatedly(Return(true));
    {
        ::testing::InSequence in_order;
        EXPECT_CALL(logger, write(Level::error, _, std::string_view("e")));
        EXPECT_CALL(logger, write(Level::warn, _, std::string_view("w")));
        EXPECT_CALL(logger, write(Level::info, _, std::string_view("i")));
        EXPECT_CALL(logger, write(Level::debug, _, std::string_view("d")));
        EXPECT_CALL(logger, write(Level::trace, _, std::string_view("t")));
    }
    error(app_target, "e");
    warn(app_target, "w");
    info(app_target, "i");
    debug(app_target, "d");
    trace(app_target, "t");
}

TEST(Log, NewlyInstalledLoggerReplacesThePreviousOne) {
    StrictMock<MockLogger>& first = install_mock();
    StrictMock<MockLogger>& second = install_mock();
    EXPECT_CALL(second, enabled(Level::info, std::string_view("app"))).WillOnce(Return(true));
    EXPECT_CALL(second, write(Level::info, std::string_view("app"), std::string_view("to second")));
    info("app", "to {}", "second");
    ::testing::Mock::VerifyAndClearExpectations(&first);
}

} // namespace
} // namespace ostrel::log
