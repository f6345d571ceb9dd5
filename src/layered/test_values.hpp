#pragma once

// Helpers for the tests of the value tree: tables written as JSON, and equality that tells the
// number kinds apart.

#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "layered/value.hpp"

namespace ostrel::layered::test_values {

inline Table json_table(std::string_view json) {
    return boost::json::parse(json).as_object();
}

/// Equality that also tells an int64 from a uint64 or a double.
inline void expect_same(const Value& expected, const Value& actual) {
    EXPECT_EQ(expected.kind(), actual.kind()) << boost::json::serialize(actual);
    EXPECT_EQ(expected, actual) << boost::json::serialize(actual);
}

} // namespace ostrel::layered::test_values
