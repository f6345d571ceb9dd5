#include "platform/desktop_entry.hpp"

namespace ostrel::platform {
namespace {

// The general escaping of desktop-entry string values.
std::string desktop_string(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// One Exec argument: quoted, the characters special inside quotes escaped, then the string
// escaping on top, and "%" doubled so it is no field code.
std::string exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : desktop_string(quoted)) {
        if (c == '%')
            escaped += '%';
        escaped += c;
    }
    return escaped;
}

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r";
    std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

} // namespace

std::string entry_text(const LoginItem& item) {
    std::string exec = exec_argument(item.path);
    for (const std::string& argument : item.arguments)
        exec += " " + exec_argument(argument);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           desktop_string(item.name) +
           "\n"
           "Exec=" +
           exec +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool is_hidden(std::string_view text) {
    bool in_main_group = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        std::size_t equals = line.find('=');
        if (in_main_group && equals != std::string_view::npos &&
            trim(line.substr(0, equals)) == "Hidden" && trim(line.substr(equals + 1)) == "true")
            return true;
    }
    return false;
}

} // namespace ostrel::platform
