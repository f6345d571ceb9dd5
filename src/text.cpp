#include "text.hpp"

#include <system_error>

#include <fmt/format.h>

namespace ostrel {

std::string os_error_text(int error_number) {
    // std::generic_category is thread-safe where strerror is not.
    return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                       error_number);
}

std::string debug_quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        case '\0':
            quoted += "\\0";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

} // namespace ostrel
