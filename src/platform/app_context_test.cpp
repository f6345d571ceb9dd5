#include "platform/app_context.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(AppContext, CompiledValues) {
    const AppContext& context = compiled_app_context();
    EXPECT_EQ(context.product_name, "TorvaneEuropeOstrel");
    // The build's one version, which package managers and the bundle read as a semantic version.
    ASSERT_TRUE(context.version);
    EXPECT_TRUE(std::regex_match(*context.version, std::regex(R"(\d+\.\d+\.\d+)")))
        << *context.version;
    EXPECT_EQ(context.url_prefix, "torvane-eu://");
}

} // namespace
} // namespace ostrel::platform
