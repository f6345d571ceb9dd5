#include "http/message.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

TEST(Request, SplitsTargetAtFirstQuestionMark) {
    Request request{"GET", "/nothing?a=b?c", {}};
    EXPECT_EQ(request.path(), "/nothing");
    EXPECT_EQ(request.query(), "a=b?c");

    Request bare{"GET", "/x", {}};
    EXPECT_EQ(bare.path(), "/x");
    EXPECT_FALSE(bare.query());

    Request empty_query{"GET", "/x?", {}};
    EXPECT_EQ(empty_query.query(), "");
}

TEST(Request, HeaderLookupIgnoresCase) {
    const std::vector<Field> fields{{"Origin", "a"}, {"ORIGIN", "b"}};
    Request request{"GET", "/", fields};
    EXPECT_EQ(request.header("origin"), "a");
    EXPECT_FALSE(request.header("Origins"));
}

TEST(Response, SetHeaderReplacesEveryHeaderOfThatName) {
    Response response = Response::text(404, "gone");
    response.add_header("vary", "a");
    response.add_header("X-Other", "1");
    response.add_header("VARY", "b");
    response.set_header("Vary", "Origin");

    int vary = 0;
    for (const auto& [name, value] : response.headers())
        if (name == "vary" || name == "VARY" || name == "Vary")
            ++vary;
    EXPECT_EQ(vary, 1);
    EXPECT_EQ(response.header("vary"), "Origin");
    EXPECT_EQ(response.header("x-other"), "1");
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
}

TEST(Response, AddIfAbsentKeepsExistingValue) {
    Response response = Response::json("{}");
    response.add_header_if_absent("content-type", "text/html");
    response.add_header_if_absent("X-Frame-Options", "SAMEORIGIN");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.header("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(response.headers().size(), 2u);
    EXPECT_EQ(response.status, 200u);
}

// Literals are checked by the compiler; text from elsewhere must pass the same checks.
TEST(Response, HeaderTextFromOutsideIsChecked) {
    for (const char* name : {"X-Bad Name", "", "X:Colon", "Content-Length", "connection",
                             "Transfer-Encoding", "X\r\nY"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FieldName::checked(name));
    }
    for (const char* value : {"a\r\nInjected: yes", "a\nb", "a\x01", "a\x7f"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(FieldValue::checked(value));
        EXPECT_FALSE(StoredFieldValue::checked(value));
    }
    EXPECT_FALSE(FieldValue::checked(std::string_view("a\0b", 3)));
    EXPECT_FALSE(StoredFieldValue::checked(std::string("a\0b", 3)));
    ASSERT_TRUE(FieldName::checked("X-Fine"));
    ASSERT_TRUE(FieldValue::checked("tab\tand obs-text \xC3\xA9"));

    Response response = Response::json("{}");
    response.add_header(*FieldName::checked("X-Fine"), *FieldValue::checked("a b"));
    EXPECT_EQ(response.header_lines(), "Content-Type: application/json\r\nX-Fine: a b\r\n");
}

// A stored value keeps its own text: the one it was made from may be gone when it is used.
TEST(Response, StoredHeaderValueOutlivesItsSource) {
    std::optional<StoredFieldValue> stored;
    {
        std::string source(64, 'v'); // longer than a short string kept inline
        stored = StoredFieldValue::checked(source);
        source.assign(64, 'x');
    }
    ASSERT_TRUE(stored);
    Response response = Response::json("{}");
    response.add_header("X-Kept", stored->value());
    EXPECT_EQ(response.header("X-Kept"), std::string(64, 'v'));
}

} // namespace
} // namespace ostrel::http
