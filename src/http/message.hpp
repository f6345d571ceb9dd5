#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Plain request and response values that routes work with; the wire format stays inside the
/// session code.
namespace ostrel::http {

/// A response header: name and value.
using Header = std::pair<std::string, std::string>;
/// A request header field as received: name and value (without surrounding white space).
using Field = std::pair<std::string_view, std::string_view>;

/// A request as a handler sees it. The views point into the connection's buffer and stay valid
/// until the answer has been written; a handler copies what it keeps longer.
struct Request {
    std::string_view method; ///< as received, e.g. "GET"
    std::string_view target; ///< the path, then "?" and the query when there is one, as received
    std::span<const Field> headers;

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

/// The reason phrase of a status code: its own where it has one, else its class's name
/// ("Client Error"), else "Unknown".
std::string_view reason_phrase(unsigned status);

} // namespace ostrel::http
