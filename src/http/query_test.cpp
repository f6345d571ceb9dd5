#include "http/query.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(QueryForm, SplitsAndDecodesFields) {
    struct Case {
        std::string query;
        Fields fields;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"user_id=", {{"user_id", ""}}},
        {"user_id", {{"user_id", ""}}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"&&&", {}},
        {"=x", {{"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"user_id=John+Doe", {{"user_id", "John Doe"}}},
        {"path=project%2F7%3Ftab%3Dapi", {{"path", "project/7?tab=api"}}},
        {"p=%2f%41", {{"p", "/A"}}},
        {"p=100%", {{"p", "100%"}}},
        {"p=%zz%4", {{"p", "%zz%4"}}},
        {"p=%2B", {{"p", "+"}}},
        {"p=a%26b", {{"p", "a&b"}}},
        {"first+name=x", {{"first name", "x"}}},
        {"user.id=1&user[x]=2&a[b.c]=3", {{"user", "1"}, {"user", "2"}, {"a", "3"}}},
        {"%75ser.x=1", {{"user", "1"}}},
        {"p=%E2%82%AC", {{"p", "\xE2\x82\xAC"}}},
        {"p=%FF", {{"p", "\xEF\xBF\xBD"}}},
        {"p=a%C3", {{"p", "a\xEF\xBF\xBD"}}},
        // A truncated sequence is one replacement; the byte that broke it is looked at again.
        {"p=%E2%82A",
         {{"p", "\xEF\xBF\xBD"
                "A"}}},
        {"p=%ED%A0%80", {{"p", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"p=%C0%AF", {{"p", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"p=%F4%90%80%80", {{"p", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"p=%F0%9F%98%80", {{"p", "\xF0\x9F\x98\x80"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(QueryForm::parse(c.query).fields(), c.fields);
    }
}

TEST(QueryForm, SingleTakesOnlyKeysThatOccurOnce) {
    struct Case {
        std::string query;
        std::string key;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {"", "user_id", std::nullopt},
        {"user_id=", "user_id", ""},
        {"user_id=a", "user_id", "a"},
        {"user_id=a&user_id=a", "user_id", std::nullopt},
        {"user_id=a&user_id.x=b", "user_id", std::nullopt},
        {"User_Id=a", "user_id", std::nullopt},
        {"user_id=a&_method=post&ref=mail", "user_id", "a"},
        {"user_id[0]=a", "user_id", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " / " + c.key);
        EXPECT_EQ(QueryForm::parse(c.query).single(c.key), c.value);
    }
}

TEST(QueryForm, PlusStaysWhenNotAFormComponent) {
    EXPECT_EQ(decode_form_component("a+b%20c", false), "a+b c");
    EXPECT_EQ(decode_form_component("a+b%20c"), "a b c");
}

} // namespace
} // namespace ostrel::http
