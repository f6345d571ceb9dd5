#include "platform/app_context.hpp"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(AppContext, CompiledValues) {
    const AppContext& context = compiled_app_context();
    EXPECT_EQ(context.product_name, "TorvaneEuropeOstrel");
    EXPECT_EQ(context.version, "0.0.9");
    EXPECT_EQ(context.bundle_identifier, "com.torvane.eu.ostrel");
    EXPECT_EQ(context.description, "Ostrel");
    EXPECT_EQ(context.minimum_system_version, "10.15");
    EXPECT_EQ(context.shell_open_scope, "^torvane-eu://");
}

} // namespace
} // namespace ostrel::platform
