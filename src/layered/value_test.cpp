#include "layered/value.hpp"

#include <gtest/gtest.h>

#include "layered/test_values.hpp"

namespace ostrel::layered {
namespace {

using test_values::json_table;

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

} // namespace
} // namespace ostrel::layered
