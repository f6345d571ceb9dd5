#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.hpp"

/// The character classes of HTTP/1.1 messages.
namespace ostrel::http::grammar {

inline constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c)
        table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = table[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[c] = true;
    return table;
}();

constexpr bool is_token_char(char c) {
    return token_chars[static_cast<unsigned char>(c)];
}

/// A field name or method: one or more token characters.
constexpr bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

/// A field value: visible characters, obs-text, space and tab; never CR, LF, NUL or another
/// control character.
constexpr bool is_field_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

/// The headers that frame a message, which only the server writes.
constexpr bool is_framing_header(std::string_view name) {
    return equals_ignoring_ascii_case(name, "Content-Length") ||
           equals_ignoring_ascii_case(name, "Transfer-Encoding") ||
           equals_ignoring_ascii_case(name, "Connection");
}

} // namespace ostrel::http::grammar
