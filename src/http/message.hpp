#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Plain request and response values that routes work with; the wire format stays inside the
/// session code.
namespace ostrel::http {

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method; ///< as received, e.g. "GET"
    std::string target; ///< as received: the path, then "?" and the query when there is one
    std::vector<Header> headers;

    /// The target up to the first "?".
    std::string_view path() const;
    /// The text after the first "?", if the target has one.
    std::optional<std::string_view> query() const;
    /// The first header of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers; ///< in the order they go out; names keep their case
    std::string body;

    /// 200 with "Content-Type: application/json".
    static Response json(std::string body);
    /// `status` with "Content-Type: text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);

    /// The first header of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
    /// Replaces every header of that name (ASCII case ignored) with one.
    void set_header(std::string_view name, std::string value);
    /// Adds the header unless one of that name is already there.
    void add_header_if_absent(std::string_view name, std::string value);
};

} // namespace ostrel::http
