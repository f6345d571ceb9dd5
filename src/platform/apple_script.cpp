#include "platform/apple_script.hpp"

namespace ostrel::platform {

std::string apple_script_string(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace ostrel::platform
