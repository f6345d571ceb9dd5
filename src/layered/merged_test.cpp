#include "layered/merged.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layered/test_values.hpp"

namespace ostrel::layered {
namespace {

using test_values::json_table;

class MergedReads : public ::testing::Test {
protected:
    MergedReads() {
        merged_.add({"defaults", json_table(R"({"server_port": 42950, "name": "x",
            "shutdown": {"grace": 2, "signals": ["term"]}, "nothing": null, "ident": "Ostrel"})")});
        merged_.add({"TOML file /x/App.toml",
                     json_table(R"({"log_level": 7, "float_port": 8080.0, "text_port": "8080",
                                   "flag": "yes", "ident": true, "list": [1],
                                   "texts": ["a", "b"], "huge": 18446744073709551615,
                                   "negative": -1})")});
        merged_.add({"environment variables OSTREL_*",
                     json_table(R"({"server_port": 70000, "shutdown": {"mercy": "soon"}})")});
    }
    Merged merged_;
};

TEST_F(MergedReads, OriginIsTheLastLayerSupplyingTheTopLevelKey) {
    EXPECT_EQ("environment variables OSTREL_*", merged_.origin("server_port"));
    EXPECT_EQ("defaults", merged_.origin("name"));
    EXPECT_EQ("TOML file /x/App.toml", merged_.origin("log_level"));
    EXPECT_EQ("environment variables OSTREL_*", merged_.origin("shutdown"));
    EXPECT_EQ("", merged_.origin("absent"));
    // The nested merge keeps what the earlier layer put in the table.
    EXPECT_EQ(json_table(R"({"grace": 2, "signals": ["term"], "mercy": "soon"})"),
              merged_.values().at("shutdown").as_object());
}

TEST_F(MergedReads, FailureTextsNameKeyKindValueAndLayer) {
    const std::string env = " (environment variables OSTREL_*)";
    const std::string toml = " (TOML file /x/App.toml)";
    struct Case {
        std::string what;
        Error error;
    };
    const auto error_of = [](const auto& result) {
        return result.ok() ? Error{"<succeeded>"} : result.error();
    };
    const std::vector<Case> cases = {
        {"server_port: expected a whole number from 0 to 65535, found 70000" + env,
         error_of(read_whole_number(merged_.find("server_port"), 0, 65535))},
        {"log_level: expected text, found the number 7" + toml,
         error_of(merged_.get<std::string>("log_level"))},
        {"float_port: expected a whole number from 0 to 65535, found the number 8080.0" + toml,
         error_of(read_whole_number(merged_.find("float_port"), 0, 65535))},
        {"text_port: expected a whole number from 0 to 65535, found text \"8080\"" + toml,
         error_of(read_whole_number(merged_.find("text_port"), 0, 65535))},
        {"huge: expected a whole number of at least 0, found 18446744073709551615" + toml,
         error_of(
             read_whole_number(merged_.find("huge"), 0, std::numeric_limits<std::int64_t>::max()))},
        {"negative: expected a whole number of at least 0, found -1" + toml,
         error_of(read_whole_number(merged_.find("negative"), 0,
                                    std::numeric_limits<std::int64_t>::max()))},
        {"flag: expected a boolean, found text \"yes\"" + toml,
         error_of(merged_.get<bool>("flag"))},
        {"ident: expected text or false, found a boolean true" + toml,
         error_of(read_text_or_false(merged_.find("ident")))},
        {"list: expected a list of texts, found a list holding the number 1" + toml,
         error_of(merged_.get<std::vector<std::string>>("list"))},
        {"name: expected a list of texts, found text \"x\" (defaults)",
         error_of(merged_.get<std::vector<std::string>>("name"))},
        {"shutdown: expected text, found a table" + env,
         error_of(merged_.get<std::string>("shutdown"))},
        {"texts: expected text or null, found a list" + toml,
         error_of(merged_.get<std::optional<std::string>>("texts"))},
        {"nothing: expected text, found null (defaults)",
         error_of(merged_.get<std::string>("nothing"))},
        {"shutdown.mercy: expected a whole number of at least 0, found text \"soon\"" + env,
         error_of(read_whole_number(merged_.find("shutdown.mercy"), 0,
                                    std::numeric_limits<std::int64_t>::max()))},
        {"absent: missing", error_of(merged_.get<std::string>("absent"))},
        {"shutdown.absent: missing", error_of(merged_.get<bool>("shutdown.absent"))},
        {"name.below: missing", error_of(merged_.get<bool>("name.below"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.what, c.error.text);
    }
}

TEST_F(MergedReads, TypedValues) {
    EXPECT_EQ("x", merged_.get<std::string>("name").value());
    EXPECT_EQ(2, read_whole_number(merged_.find("shutdown.grace"), 0, 10).value());
    EXPECT_EQ(std::vector<std::string>{"term"},
              merged_.get<std::vector<std::string>>("shutdown.signals").value());
    EXPECT_EQ(std::nullopt, merged_.get<std::optional<std::string>>("nothing").value());
    EXPECT_EQ(std::nullopt, merged_.get<std::optional<std::string>>("absent").value());
    EXPECT_EQ("x", merged_.get<std::optional<std::string>>("name").value());
    EXPECT_EQ(std::nullopt,
              merged_.get<std::optional<std::vector<std::string>>>("nothing").value());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}),
              merged_.get<std::optional<std::vector<std::string>>>("texts").value().value());
    EXPECT_FALSE(merged_.get<std::optional<std::vector<std::string>>>("list").ok());

    Merged flags;
    flags.add({"file", json_table(R"({"off": false, "on": true, "ident": "Ostrel"})")});
    EXPECT_EQ(std::nullopt, read_text_or_false(flags.find("off")).value());
    EXPECT_EQ("Ostrel", read_text_or_false(flags.find("ident")).value());
    EXPECT_TRUE(flags.get<bool>("on").value());
}

} // namespace
} // namespace ostrel::layered
