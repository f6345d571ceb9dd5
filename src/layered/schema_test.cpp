#include "layered/schema.hpp"

#include <string>

#include <gtest/gtest.h>

#include "layered/test_values.hpp"

namespace ostrel::layered {
namespace {

using test_values::json_table;

// A settings type of two levels, declared the way a program declares its own.
struct Sample {
    std::string name = "x";
    std::int64_t grace = 2;
};

const Setting<Sample> sample_settings[] = {
    {"name", [](const Sample& s) { return Value(s.name); },
     [](const Found& found, Sample& s) -> Result<void> {
         auto name = read<std::string>(found);
         if (!name)
             return name.error();
         s.name = *name;
         return {};
     },
     "a name"},
    {"shutdown.grace", [](const Sample& s) { return Value(s.grace); },
     [](const Found& found, Sample& s) -> Result<void> {
         auto grace = read_whole_number(found, 0, 10);
         if (!grace)
             return grace.error();
         s.grace = *grace;
         return {};
     },
     "seconds"},
};

TEST(Schema, DefaultsKeysAndReadsComeFromTheRows) {
    EXPECT_EQ(json_table(R"({"name": "x", "shutdown": {"grace": 2}})"),
              defaults_table<Sample>(sample_settings, Sample{}));
    EXPECT_EQ("name, shutdown.grace", joined_keys(keys_of<Sample>(sample_settings)));

    Merged merged;
    merged.add({"defaults", defaults_table<Sample>(sample_settings, Sample{})});
    merged.add({"file", json_table(R"({"shutdown": {"grace": 7}})")});
    const auto read = extract<Sample>(sample_settings, merged, Sample{});
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ("x", read->name);
    EXPECT_EQ(7, read->grace);
}

TEST(Schema, AFailureNamesTheKeyAndLayerAndATableAboveMustBeOne) {
    struct Case {
        const char* file;
        std::string error;
    };
    const Case cases[] = {
        {R"({"shutdown": {"grace": 11}})",
         "shutdown.grace: expected a whole number from 0 to 10, found 11 (file)"},
        {R"({"name": 1, "shutdown": {"grace": 11}})",
         "name: expected text, found the number 1 (file)"},
        // Not a table where one is read: the default must not stand in for the operator's value.
        {R"({"shutdown": 5})", "shutdown: expected a table, found the number 5 (file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Merged merged;
        merged.add({"defaults", defaults_table<Sample>(sample_settings, Sample{})});
        merged.add({"file", json_table(c.file)});
        const auto read = extract<Sample>(sample_settings, merged, Sample{});
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(c.error, read.error().text);
    }
}

} // namespace
} // namespace ostrel::layered
