#include "text.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Text, OsErrorTextCarriesTheNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(Text, DebugQuotedEscapesWhatWouldBeAmbiguous) {
    EXPECT_EQ(debug_quoted("/Applications"), "\"/Applications\"");
    EXPECT_EQ(debug_quoted("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
    EXPECT_EQ(debug_quoted(std::string("line\nbreak\t\x01\0", 13)), "\"line\\nbreak\\t\\u{1}\\0\"");
}

} // namespace
} // namespace ostrel
