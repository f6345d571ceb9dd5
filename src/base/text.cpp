#include "base/text.hpp"

#include <system_error>

#include <fmt/format.h>

namespace ostrel {

std::string os_error_text(int error_number) {
    // std::generic_category is thread-safe where strerror is not.
    return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                       error_number);
}

std::string shell_quoted(std::string_view text) {
    std::string word = "'";
    for (char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

namespace {

// Appends the escape for the control character or separator that starts `text`, and returns how
// many bytes it spans; 0 when `text` does not start with one.
std::size_t append_control_escape(std::string& out, std::string_view text) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char first = byte(0);
    if (first < 0x20 || first == 0x7F) {
        switch (first) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += fmt::format("\\u{{{:x}}}", first);
        }
        return 1;
    }
    // C1 controls, U+0080 to U+009F, such as NEL (U+0085).
    if (first == 0xC2 && text.size() >= 2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", byte(1));
        return 2;
    }
    // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
    if (first == 0xE2 && text.size() >= 3 && byte(1) == 0x80 &&
        (byte(2) == 0xA8 || byte(2) == 0xA9)) {
        out += byte(2) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
        return 3;
    }
    return 0;
}

} // namespace

std::string to_lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        c = lower_ascii(c);
    return lowered;
}

std::string debug_quoted(std::string_view text) {
    std::string quoted = "\"";
    while (!text.empty()) {
        const char c = text.front();
        std::size_t used = 1;
        if (c == '"')
            quoted += "\\\"";
        else if (c == '\\')
            quoted += "\\\\";
        else if (const std::size_t escaped = append_control_escape(quoted, text))
            used = escaped;
        else
            quoted += c;
        text.remove_prefix(used);
    }
    quoted += '"';
    return quoted;
}

std::string escape_controls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        std::size_t used = 1;
        // The backslash introduces every escape, so it is escaped itself: a written "\n" is then
        // always a line feed, and a literal backslash and n read "\\n".
        if (text.front() == '\\')
            escaped += "\\\\";
        else if (const std::size_t control = append_control_escape(escaped, text))
            used = control;
        else
            escaped += text.front();
        text.remove_prefix(used);
    }
    return escaped;
}

} // namespace ostrel
