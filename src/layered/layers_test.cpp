#include "layered/layers.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::layered {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::TempDir;

Table json_table(std::string_view json) {
    return boost::json::parse(json).as_object();
}

// Equality that also tells an int64 from a uint64 or a double.
void expect_same(const Value& expected, const Value& actual) {
    EXPECT_EQ(expected.kind(), actual.kind()) << boost::json::serialize(actual);
    EXPECT_EQ(expected, actual) << boost::json::serialize(actual);
}

TEST(EnvironmentValue, TypedValues) {
    const std::string deep_list = std::string(1000, '[') + std::string(1000, ']');
    struct Case {
        std::string input;
        Value expected;
    };
    const std::vector<Case> cases = {
        {"", Value("")},
        {"true", Value(true)},
        {"false", Value(false)},
        {"True", Value("True")},
        {"FALSE", Value("FALSE")},
        {"9000", Value(std::int64_t{9000})},
        {"-12", Value(std::int64_t{-12})},
        {"+7", Value(std::int64_t{7})},
        {"007", Value(std::int64_t{7})},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"99999999999999999999999", Value(1e23)},
        {"1.5", Value(1.5)},
        {"-2e3", Value(-2000.0)},
        {"+2.5E-1", Value(0.25)},
        {".5", Value(0.5)},
        {"8080.0", Value(8080.0)},
        {"1e", Value("1e")},
        {"1.2.3", Value("1.2.3")},
        {"1e999", Value("1e999")},
        {"-1e999", Value("-1e999")},
        {"1e-400", Value("1e-400")},
        {"0e-400", Value(0.0)},
        {"0.000e5", Value(0.0)},
        {"1e-300", Value(1e-300)},
        {"1.7976931348623157e308", Value(1.7976931348623157e308)},
        {std::string(400, '9'), Value(std::string(400, '9'))},
        {"inf", Value("inf")},
        {"nan", Value("nan")},
        {"-", Value("-")},
        {"0x10", Value("0x10")},
        {"\"2024\"", Value("2024")},
        {"\"\"", Value("")},
        {R"("say \"hi\"")", Value(R"(say "hi")")},
        {R"("a\\b")", Value(R"(a\b)")},
        {R"("C:\dir")", Value(R"(C:\dir)")},
        {R"("unterminated)", Value(R"("unterminated)")},
        {R"("a" "b")", Value(R"("a" "b")")},
        {R"("ends escaped\")", Value(R"("ends escaped\")")},
        {"hello world", Value("hello world")},
        {" 9000", Value(" 9000")},
        {"9000 ", Value("9000 ")},
        {"[a, 2, \"c, d\", true, 1.5]", boost::json::parse(R"(["a", 2, "c, d", true, 1.5])")},
        {"[]", boost::json::array()},
        {"[ ]", boost::json::array()},
        {"[1, [2, \"3\"], {k = v}]", boost::json::parse(R"([1, [2, "3"], {"k": "v"}])")},
        {"[ hello world ]", boost::json::parse(R"(["hello world"])")},
        {"{k = v, k2 = \"x\", n: 3}", boost::json::parse(R"({"k": "v", "k2": "x", "n": 3})")},
        {"{\"quoted key\" = [1, 2], b = {c = true}}",
         boost::json::parse(R"({"quoted key": [1, 2], "b": {"c": true}})")},
        {"{}", boost::json::object()},
        {"[1, 2", Value("[1, 2")},
        {"[1,,2]", Value("[1,,2]")},
        {"[1,]", Value("[1,]")},
        {"[1] x", Value("[1] x")},
        {"[1}", Value("[1}")},
        {"{k}", Value("{k}")},
        {"{= 1}", Value("{= 1}")},
        {"{k = }", Value("{k = }")},
        {"{k = 1", Value("{k = 1")},
        {deep_list, Value(deep_list)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        expect_same(c.expected, parse_environment_value(c.input));
    }
}

// A comma as decimal point in the global locale must not change how a number reads.
TEST(EnvironmentValue, NumbersIgnoreTheGlobalLocale) {
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale(), new CommaDecimal));
    struct Case {
        std::string input;
        Value expected;
    };
    const Case cases[] = {
        {"1.5", Value(1.5)},
        {"1,5", Value("1,5")},
        {"1.000", Value(1.0)},
        {"-2.5e3", Value(-2500.0)},
        {"99999999999999999999999", Value(1e23)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        expect_same(c.expected, parse_environment_value(c.input));
    }
    std::locale::global(previous);
}

TEST(EnvironmentLayer, KeyRules) {
    const std::vector<std::string> environment = {
        "OSTREL_SERVER_PORT=9000",
        "ostrel_log_level=debug",
        "Ostrel_Mixed_CASE=x",
        "OSTREL_ \tSPACED =y",
        "OSTREL_A.B=1",
        "OSTREL_A.C.D=2",
        "OSTREL_EQ=a=b",
        "OSTREL_EMPTY=",
        "OSTREL_=no key",
        "OSTREL_ =blank key",
        "OSTREL_.X=leading dot",
        "OSTREL_X.=trailing dot",
        "OSTREL_X..Y=double dot",
        "OSTREL_PROFILE=skipped",
        "ostrel_Config=skipped too",
        "OSTREL_NO_EQUALS_SIGN",
        "OSTRELX=1",
        "OSTRE=1",
        "OTHER_SERVER_PORT=1",
        "PATH=/usr/bin",
    };
    const std::string_view skip[] = {"profile", "config"};
    const auto layer = environment_layer("OSTREL_", environment, skip);
    EXPECT_EQ("environment variables OSTREL_*", layer.name);
    EXPECT_EQ(json_table(R"({"server_port": 9000, "log_level": "debug", "mixed_case": "x",
                            "spaced": "y", "a": {"b": 1, "c": {"d": 2}}, "eq": "a=b",
                            "empty": ""})"),
              layer.values)
        << boost::json::serialize(layer.values);
}

TEST(EnvironmentLayer, PrefixCaseIgnoredInBothDirections) {
    const std::vector<std::string> environment = {"OSTREL_HTTP_PORT=1", "ostrel_http_ident=false",
                                                  "OSTREL_SERVER_PORT=2"};
    const auto layer = environment_layer("Ostrel_Http_", environment);
    EXPECT_EQ(json_table(R"({"port": 1, "ident": false})"), layer.values);
}

TEST(Merge, TablesMergeOtherValuesAreReplaced) {
    Table base = json_table(R"({"a": {"x": 1, "y": {"deep": 1}}, "list": [1, 2], "keep": "k",
                               "n": 5, "t": {"x": 1}, "s": "text"})");
    const Table top = json_table(R"({"a": {"y": {"other": 2}, "z": 3}, "list": [3], "n": null,
                                    "t": "now text", "s": {"now": "table"}})");
    merge_into(base, top);
    EXPECT_EQ(json_table(R"({"a": {"x": 1, "y": {"deep": 1, "other": 2}, "z": 3}, "list": [3],
                            "keep": "k", "n": null, "t": "now text", "s": {"now": "table"}})"),
              base)
        << boost::json::serialize(base);
}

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
         error_of(merged_.whole_number("server_port", 0, 65535))},
        {"log_level: expected text, found the number 7" + toml,
         error_of(merged_.text("log_level"))},
        {"float_port: expected a whole number from 0 to 65535, found the number 8080.0" + toml,
         error_of(merged_.whole_number("float_port", 0, 65535))},
        {"text_port: expected a whole number from 0 to 65535, found text \"8080\"" + toml,
         error_of(merged_.whole_number("text_port", 0, 65535))},
        {"huge: expected a whole number of at least 0, found 18446744073709551615" + toml,
         error_of(merged_.whole_number("huge", 0, std::numeric_limits<std::int64_t>::max()))},
        {"negative: expected a whole number of at least 0, found -1" + toml,
         error_of(merged_.whole_number("negative", 0, std::numeric_limits<std::int64_t>::max()))},
        {"flag: expected a boolean, found text \"yes\"" + toml, error_of(merged_.boolean("flag"))},
        {"ident: expected text or false, found a boolean true" + toml,
         error_of(merged_.text_or_false("ident"))},
        {"list: expected a list of texts, found a list holding the number 1" + toml,
         error_of(merged_.text_list("list"))},
        {"name: expected a list of texts, found text \"x\" (defaults)",
         error_of(merged_.text_list("name"))},
        {"shutdown: expected text, found a table" + env, error_of(merged_.text("shutdown"))},
        {"texts: expected text or null, found a list" + toml,
         error_of(merged_.optional_text("texts"))},
        {"nothing: expected text, found null (defaults)", error_of(merged_.text("nothing"))},
        {"shutdown.mercy: expected a whole number of at least 0, found text \"soon\"" + env,
         error_of(
             merged_.whole_number("shutdown.mercy", 0, std::numeric_limits<std::int64_t>::max()))},
        {"absent: missing", error_of(merged_.text("absent"))},
        {"shutdown.absent: missing", error_of(merged_.boolean("shutdown.absent"))},
        {"name.below: missing", error_of(merged_.boolean("name.below"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.what, c.error.text);
    }
}

TEST_F(MergedReads, TypedValues) {
    EXPECT_EQ("x", merged_.text("name").value());
    EXPECT_EQ(2, merged_.whole_number("shutdown.grace", 0, 10).value());
    EXPECT_EQ(std::vector<std::string>{"term"}, merged_.text_list("shutdown.signals").value());
    EXPECT_EQ(std::nullopt, merged_.optional_text("nothing").value());
    EXPECT_EQ(std::nullopt, merged_.optional_text("absent").value());
    EXPECT_EQ("x", merged_.optional_text("name").value());
    EXPECT_EQ(std::nullopt, merged_.optional_text_list("nothing").value());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}),
              merged_.optional_text_list("texts").value().value());
    EXPECT_FALSE(merged_.optional_text_list("list").ok());

    Merged flags;
    flags.add({"file", json_table(R"({"off": false, "on": true, "ident": "Ostrel"})")});
    EXPECT_EQ(std::nullopt, flags.text_or_false("off").value());
    EXPECT_EQ("Ostrel", flags.text_or_false("ident").value());
    EXPECT_TRUE(flags.boolean("on").value());
}

TEST(FindUpwards, SearchesParentsForRegularFilesOnly) {
    TempDir root;
    const auto file = root.write("top/App.toml", "");
    fs::create_directories(root.path() / "top/mid/App.toml"); // a folder: does not count
    fs::create_directories(root.path() / "top/mid/leaf");
    root.write("top/mid/leaf/child/App.toml", ""); // below the start: not searched
    fs::create_directories(root.path() / "linked");
    fs::create_symlink(file, root.path() / "linked/App.toml");
    fs::create_directories(root.path() / "dangling/below");
    fs::create_symlink(root.path() / "missing", root.path() / "dangling/App.toml");
    fs::create_directories(root.path() / "other/below");
    root.write("other/below/App.toml", "");

    struct Case {
        fs::path start;
        fs::path relative;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {root.path() / "top/mid/leaf", "App.toml", file},
        {root.path() / "top/mid/leaf/", "App.toml", file},
        {root.path() / "top", "App.toml", file},
        {root.path() / "top/not/there", "App.toml", file},
        {root.path() / "linked", "App.toml", root.path() / "linked/App.toml"},
        {root.path() / "dangling/below", "App.toml", std::nullopt},
        {root.path() / "other", "App.toml", std::nullopt},
        {root.path() / "top/mid", "leaf/child/App.toml",
         root.path() / "top/mid/leaf/child/App.toml"},
        {root.path() / "other", file, file},
        {"/", root.path() / "top/mid/App.toml", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.string() + " + " + c.relative.string());
        EXPECT_EQ(c.expected, find_upwards(c.start, c.relative));
    }
}

TEST(ReadToml, MapsTomlTypesToValues) {
    TempDir root;
    const auto file = root.write("App.toml", R"(port = 8080
ratio = 0.5
whole = 8080.0
on = true
name = "x"
list = [1, "a"]
day = 1979-05-27
clock = 07:32:00
stamp = 1979-05-27T07:32:00Z
[default]
address = "127.0.0.1"
[default.shutdown]
grace = 2
)");
    auto table = read_toml_file(file);
    ASSERT_TRUE(table.ok()) << table.error().text;
    // Dates and times keep their TOML text but are neither text nor a table to merge into.
    const std::pair<std::string, std::string> dates[] = {
        {"day", "the date or time 1979-05-27"},
        {"clock", "the date or time 07:32:00"},
        {"stamp", "the date or time 1979-05-27T07:32:00Z"},
    };
    for (const auto& [key, description] : dates) {
        SCOPED_TRACE(key);
        EXPECT_EQ(description, describe(table->at(key)));
        EXPECT_FALSE(table->at(key).is_string());
        EXPECT_FALSE(is_table(table->at(key)));
        table->erase(key);
    }
    EXPECT_EQ(json_table(R"({"port": 8080, "ratio": 0.5, "whole": 8080.0, "on": true, "name": "x",
                            "list": [1, "a"],
                            "default": {"address": "127.0.0.1", "shutdown": {"grace": 2}}})"),
              *table)
        << boost::json::serialize(*table);
    EXPECT_TRUE(table->at("whole").is_double());
    EXPECT_TRUE(table->at("port").is_int64());
    EXPECT_TRUE(is_table(table->at("default")));
}

TEST(ReadToml, DatesAreNoTextAndNoTableToTypedReads) {
    const auto file = parse_toml(
        "path = 2024-01-01\nshutdown = 07:00:00\n[nested]\nwhen = 2024-01-01\n", "TOML file x");
    ASSERT_TRUE(file.ok()) << file.error().text;
    Merged merged;
    merged.add({"defaults", json_table(R"({"shutdown": {"grace": 2}, "nested": {"a": 1}})")});
    merged.add({"TOML file x", *file});
    EXPECT_EQ("path: expected text, found the date or time 2024-01-01 (TOML file x)",
              merged.text("path").error().text);
    EXPECT_EQ("path: expected text or null, found the date or time 2024-01-01 (TOML file x)",
              merged.optional_text("path").error().text);
    // A date replaces a table instead of merging into it, so nothing below it remains.
    EXPECT_EQ("shutdown.grace: missing", merged.whole_number("shutdown.grace", 0, 10).error().text);
    // A table still merges over a table, dates and all.
    EXPECT_EQ(1, merged.whole_number("nested.a", 0, 10).value());
    EXPECT_FALSE(merged.text("nested.when").ok());
}

TEST(ReadToml, ErrorsNameTheFileAndThePlace) {
    TempDir root;
    const auto broken = root.write("broken.toml", "a = 1\nb = = 2\n");
    const auto result = read_toml_file(broken);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text, HasSubstr("TOML file " + broken.string()));
    EXPECT_THAT(result.error().text, HasSubstr("line 2, column"));

    const auto bad_text = root.write("bad.toml", "a = \"\xff\"\n");
    EXPECT_FALSE(read_toml_file(bad_text).ok());

    const auto missing = read_toml_file(root.path() / "missing.toml");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ("could not read TOML file " + (root.path() / "missing.toml").string() +
                  ": No such file or directory (os error 2)",
              missing.error().text);

    const auto folder = read_toml_file(root.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_THAT(folder.error().text, HasSubstr("not a regular file (a folder)"));

    const auto large =
        root.write("large.toml", "a = 1\n" + std::string(max_settings_file_bytes, '#'));
    const auto refused = read_toml_file(large);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text,
                HasSubstr("too large: 1048582 bytes, at most 1048576 are accepted"));
}

TEST(ReadToml, FifoIsRefusedWithoutWaitingForAWriter) {
    TempDir root;
    const fs::path fifo = root.path() / "App.toml";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A writer that would feed a valid document to any reader that waited for it.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "a = 1\n", 6);
            ::close(fd);
        }
    });
    const auto result = read_toml_file(fifo);
    // Lets the writer's open return if the read above did not take the FIFO.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(release);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text, HasSubstr("not a regular file (a FIFO)"));
}

TEST(ParseJsonObject, AcceptsObjectsRefusesEverythingElse) {
    struct Case {
        std::string content;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {R"({"a": 1, "b": [null]})", ""},
        {"{}", ""},
        {"[1, 2]", "holds a list at the top level, expected a JSON object"},
        {"\"text\"", "holds text \"text\" at the top level, expected a JSON object"},
        {"\"a\\nb\"", "holds text \"a\\nb\" at the top level, expected a JSON object"},
        {"", "is empty, expected a JSON object"},
        {" \n ", "is empty, expected a JSON object"},
        {"{\"a\": \"\xff\"}", "is not valid UTF-8 at line 1, column 8"},
        {"{\n\"a\": \"\xed\xa0\x80\"}", "is not valid UTF-8 at line 2, column 7"},
        {"{\"a\": \"\xc3\"}", "is not valid UTF-8 at line 1, column 8"},
        {"{\"a\": 1,}", "is not valid JSON"},
        {"{\n  \"a\": tru }", "at line 2"},
        {"{\"a\": ", "is not valid JSON"},
        {"{} {}", "is not valid JSON"},
        {std::string(100000, '['), "is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        const auto result = parse_json_object(c.content, "JSON file /x/desktop.json");
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().text;
            EXPECT_EQ(boost::json::parse(c.content).as_object(), *result);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_THAT(result.error().text, HasSubstr("JSON file /x/desktop.json"));
            EXPECT_THAT(result.error().text, HasSubstr(c.error));
        }
    }
}

TEST(ProcessEnvironment, ListsNameValueEntries) {
    ASSERT_EQ(0, ::setenv("OSTREL_LAYERS_TEST_MARK", "a=b", 1));
    const auto entries = process_environment();
    ::unsetenv("OSTREL_LAYERS_TEST_MARK");
    EXPECT_THAT(entries, ::testing::Contains("OSTREL_LAYERS_TEST_MARK=a=b"));
}

} // namespace
} // namespace ostrel::layered
