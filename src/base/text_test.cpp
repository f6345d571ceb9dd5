#include "base/text.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Text, OsErrorTextCarriesTheNumber) {
    for (const int error_number : {ENOENT, EACCES, ENXIO, EADDRINUSE}) {
        SCOPED_TRACE(error_number);
        EXPECT_EQ(os_error_text(error_number), std::string(std::strerror(error_number)) +
                                                   " (os error " + std::to_string(error_number) +
                                                   ")");
    }
}

TEST(Text, DebugQuotedEscapesWhatWouldBeAmbiguous) {
    EXPECT_EQ(debug_quoted("/Applications"), "\"/Applications\"");
    EXPECT_EQ(debug_quoted("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
    EXPECT_EQ(debug_quoted(std::string("line\nbreak\t\x01\0", 13)), "\"line\\nbreak\\t\\u{1}\\0\"");
    EXPECT_EQ(debug_quoted("next\xc2\x85line\xe2\x80\xa8"), "\"next\\u{85}line\\u{2028}\"");
}

TEST(Text, EscapeControlsLeavesNoWayToStartALine) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"u1", "u1"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"a\r\n[2024-01-01][00:00:00][app][INFO] forged",
         "a\\r\\n[2024-01-01][00:00:00][app][INFO] forged"},
        {std::string("nul\0inside", 10), "nul\\0inside"},
        {"tab\tbell\x07"
         "esc\x1b[31m del\x7f",
         "tab\\tbell\\u{7}esc\\u{1b}[31m del\\u{7f}"},
        {"nel\xc2\x85 csi\xc2\x9b", "nel\\u{85} csi\\u{9b}"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u{2028}para\\u{2029}"},
        // A literal backslash and n must not read as an escaped line feed.
        {"a\\nb", "a\\\\nb"},
        {"C:\\dir\\\n", "C:\\\\dir\\\\\\n"},
        // Not controls: quotes, other UTF-8, invalid bytes, cut-off sequences.
        {"\"q\" Zo\xc3\xab \xc2\xa0 \xe2\x80\xa7", "\"q\" Zo\xc3\xab \xc2\xa0 \xe2\x80\xa7"},
        {"bad \xff\xfe end \xc2", "bad \xff\xfe end \xc2"},
        {"cut \xe2\x80", "cut \xe2\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(debug_quoted(c.text));
        EXPECT_EQ(c.escaped, escape_controls(c.text));
    }
}

} // namespace
} // namespace ostrel
