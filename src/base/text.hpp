#pragma once

#include <string>
#include <string_view>

namespace ostrel {

/// "<system text> (os error N)" for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

/// `text` between double quotes with quotes escaped as well as what `escape_controls` escapes,
/// so that it reads unambiguously on one line.
std::string debug_quoted(std::string_view text);

/// `c` with an ASCII capital letter turned to lower case; every other byte unchanged.
constexpr char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with ASCII capital letters turned to lower case.
std::string to_lower_ascii(std::string_view text);

/// White space of the "C" locale: space, tab, line feed, carriage return, vertical tab, form feed.
inline constexpr std::string_view ascii_white_space = " \t\n\r\v\f";

/// `text` without the leading and trailing `characters`.
constexpr std::string_view trim(std::string_view text,
                                std::string_view characters = ascii_white_space) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

/// Whether `a` and `b` are equal when ASCII letter case is ignored.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i]))
            return false;
    return true;
}

/// `text` as one word of a POSIX shell, between single quotes ("it's" becomes 'it'\''s'), for a
/// command the operator can paste.
std::string shell_quoted(std::string_view text);

/// `text` with every control character (C0, DEL, C1) and the Unicode line and paragraph
/// separators written as an escape ("\n", "\r", "\t", "\0", "\u{1b}", "\u{2028}"), so that text
/// from outside the agent can never start a line of its own in a log, and with each backslash
/// doubled ("\\"), so an escaped line feed and a literal backslash and n stay distinguishable.
/// Everything else, quotes and invalid UTF-8 included, stays as it is.
std::string escape_controls(std::string_view text);

} // namespace ostrel
