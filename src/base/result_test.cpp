#include "base/result.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Result, DefaultBuiltIsAFailureThatSaysSoWhileVoidSucceeds) {
    // Asio builds the default beside the exception of a coroutine that threw: never a success,
    // never a failure without words.
    const Result<int> none;
    ASSERT_FALSE(none.ok());
    EXPECT_EQ("no result was produced", none.error().text);
    EXPECT_TRUE(Result<void>().ok());

    const Result<std::string> value(std::string("x"));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ("x", *value);
    const Result<void> failed(Error{"why"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ("why", failed.error().text);
}

} // namespace
} // namespace ostrel
