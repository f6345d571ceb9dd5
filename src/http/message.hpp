#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/grammar.hpp"

/// Plain request and response values that routes work with; the wire format stays inside the
/// session code.
namespace ostrel::http {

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

/// A header name a handler may set: a token, and not one of the headers that frame the message
/// ("Content-Length", "Transfer-Encoding", "Connection"), which only the server writes. A literal
/// is checked when the program is compiled; other text through `checked`.
class FieldName {
public:
    consteval FieldName(const char* text)
        : text_(text) {
        if (!valid(text_))
            throw "not a header name a handler may set"; // stops the compilation
    }
    static std::optional<FieldName> checked(std::string_view text) {
        return valid(text) ? std::optional<FieldName>(FieldName(text, 0)) : std::nullopt;
    }
    std::string_view text() const { return text_; }

private:
    constexpr FieldName(std::string_view text, int)
        : text_(text) {}
    static constexpr bool valid(std::string_view text) {
        return grammar::is_token(text) && !grammar::is_framing_header(text);
    }
    std::string_view text_;
};

/// A header value: no CR, LF, NUL or other control character, so it cannot end its line. A
/// literal is checked when the program is compiled; other text through `checked`.
class FieldValue {
public:
    consteval FieldValue(const char* text)
        : text_(text) {
        if (!grammar::is_field_value(text_))
            throw "not a header value"; // stops the compilation
    }
    static std::optional<FieldValue> checked(std::string_view text) {
        return grammar::is_field_value(text) ? std::optional<FieldValue>(FieldValue(text, 0))
                                             : std::nullopt;
    }
    std::string_view text() const { return text_; }

private:
    friend class StoredFieldValue;
    constexpr FieldValue(std::string_view text, int)
        : text_(text) {}
    std::string_view text_;
};

/// A header value that owns its text, for one that is kept (such as a setting): checked once,
/// where it is made, so that its `value` needs no further check.
class StoredFieldValue {
public:
    explicit StoredFieldValue(FieldValue value)
        : text_(value.text()) {}
    static std::optional<StoredFieldValue> checked(std::string text) {
        if (!grammar::is_field_value(text))
            return std::nullopt;
        return StoredFieldValue(std::move(text));
    }
    const std::string& text() const { return text_; }
    FieldValue value() const { return FieldValue(text_, 0); }
    friend bool operator==(const StoredFieldValue& stored, std::string_view text) {
        return stored.text_ == text;
    }

private:
    explicit StoredFieldValue(std::string text)
        : text_(std::move(text)) {}
    std::string text_;
};

/// An answer. Its header lines are kept as they go out ("Name: value" and CRLF each, in order),
/// so that building one takes a single allocation for all of them.
struct Response {
    unsigned status = 200;
    std::string body;

    /// 200 with "Content-Type: application/json".
    static Response json(std::string body);
    /// `status` with "Content-Type: text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);

    void add_header(FieldName name, FieldValue value);
    /// Replaces every header of that name (ASCII case ignored) with one.
    void set_header(FieldName name, FieldValue value);
    /// Adds the header unless one of that name is already there.
    void add_header_if_absent(FieldName name, FieldValue value);
    /// A header to add: name and value.
    struct Line {
        FieldName name;
        FieldValue value;
    };
    /// `add_header_if_absent` for each of `headers` (at most 32), looking through the present
    /// ones once.
    void add_headers_if_absent(std::initializer_list<Line> headers);

    /// The first header of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
    /// Every header, in order.
    std::vector<Field> headers() const;
    /// The header lines in their wire form.
    std::string_view header_lines() const { return header_lines_; }

private:
    std::string header_lines_;
};

/// The reason phrase of a status code: its own where it has one, else its class's name
/// ("Client Error"), else "Unknown".
std::string_view reason_phrase(unsigned status);

} // namespace ostrel::http
