#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace ostrel::utf8 {
namespace {

TEST(Utf8, FindsTheFirstMalformedSequence) {
    struct Case {
        std::string text;
        std::optional<std::size_t> offset;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
        {"a\xFF", 1},
        {"ab\xC3", 2},           // truncated
        {"\xC0\xAF", 0},         // overlong "/"
        {"\xE0\x80\xAF", 0},     // overlong, three bytes
        {"x\xED\xA0\x80", 1},    // surrogate
        {"\xF4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xE2\x82\x41", 0},     // continuation missing
        {"\x80", 0},             // lone continuation byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(invalid_offset(c.text), c.offset);
        EXPECT_EQ(is_valid(c.text), !c.offset);
    }
}

TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string text;
        std::string repaired;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},                                    // one U+FFFD for the truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // two bytes that can start nothing
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(repaired(c.text), c.repaired);
    }
}

} // namespace
} // namespace ostrel::utf8
