#include <gtest/gtest.h>

#include "http/message.hpp"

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
    response.headers.emplace_back("vary", "a");
    response.headers.emplace_back("X-Other", "1");
    response.headers.emplace_back("VARY", "b");
    response.set_header("Vary", "Origin");

    int vary = 0;
    for (const auto& [name, value] : response.headers)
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
    EXPECT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.status, 200u);
}

} // namespace
} // namespace ostrel::http
