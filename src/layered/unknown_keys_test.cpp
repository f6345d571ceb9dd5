#include "layered/unknown_keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layered/test_values.hpp"

namespace ostrel::layered {
namespace {

using test_values::json_table;

constexpr std::string_view known[] = {"port", "shutdown.grace", "shutdown.signals"};

TEST(UnknownKeys, NamesEveryKeyNothingReadsOnce) {
    const auto table = json_table(R"({
        "port": 1, "prot": 2,
        "shutdown": {"grace": 1, "grase": 2, "signals": ["term"]},
        "server": {"port": 1, "deep": {"x": 1}}
    })");
    EXPECT_EQ((std::vector<std::string>{"prot", "shutdown.grase", "server"}),
              unknown_keys(table, known));
    // A known table given as a plain value is a kind error, reported where it is read.
    EXPECT_TRUE(unknown_keys(json_table(R"({"shutdown": 5, "port": {"a": 1}})"), known).empty());
}

TEST(UnknownVariables, NamesTheVariablesAsWritten) {
    const std::vector<std::string> environment = {
        "OSTREL_PORT=1",      "ostrel_Prot=2", "OSTREL_SHUTDOWN.GRACE=1", "OSTREL_SHUTDOWN.GRASE=1",
        "OSTREL_HTTP_PORT=9", "OSTREL_=1",     "OSTREL_A..B=1",           "OSTREL_.PORT=1",
        "OTHER_PROT=1",       "OSTRELPROT=1",  "OSTREL_NO_VALUE",         "OSTREL_SHUTDOWN=x",
    };
    constexpr std::string_view others[] = {"http_"};
    EXPECT_EQ((std::vector<std::string>{"ostrel_Prot", "OSTREL_SHUTDOWN.GRASE", "OSTREL_",
                                        "OSTREL_A..B", "OSTREL_.PORT"}),
              unknown_variables("OSTREL_", environment, known, others));
}

TEST(UnknownNamesText, OneLineWithTheFirstTenNames) {
    const std::vector<std::string> one = {"prot"};
    EXPECT_EQ("file x: unknown key \"prot\" is ignored (the keys: port)",
              unknown_names_text("file x", "key", one, "the keys: port"));
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i)
        many.push_back("k" + std::to_string(i));
    many.push_back("line\nbreak");
    EXPECT_EQ("env: unknown variables \"k0\", \"k1\", \"k2\", \"k3\", \"k4\", \"k5\", \"k6\", "
              "\"k7\", \"k8\", \"k9\" and 3 more are ignored (known)",
              unknown_names_text("env", "variable", many, "known"));
    const std::vector<std::string> odd = {"line\nbreak"};
    EXPECT_EQ("f: unknown key \"line\\nbreak\" is ignored (k)",
              unknown_names_text("f", "key", odd, "k"));
}

} // namespace
} // namespace ostrel::layered
