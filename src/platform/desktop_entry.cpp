#include "platform/desktop_entry.hpp"

#include <optional>

#include "base/text.hpp"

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

// Desktop entry lines: a key or value is trimmed of blanks and a stray carriage return.
std::string_view trim_line(std::string_view text) {
    return trim(text, " \t\r");
}

// The raw value of `key` in the [Desktop Entry] group, or nothing. A key given more than once
// (or a group repeated) takes its last value, as desktop sessions read the entry.
std::optional<std::string_view> main_group_value(std::string_view text, std::string_view key) {
    std::optional<std::string_view> value;
    bool in_main_group = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim_line(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        std::size_t equals = line.find('=');
        if (in_main_group && equals != std::string_view::npos &&
            trim_line(line.substr(0, equals)) == key)
            value = trim_line(line.substr(equals + 1));
    }
    return value;
}

// A string value with the general escapes (\s, \n, \t, \r, \\) undone.
std::string unescape_string(std::string_view text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        const char* unescaped = nullptr;
        if (text[i] == '\\') {
            switch (next) {
            case 's':
                unescaped = " ";
                break;
            case 'n':
                unescaped = "\n";
                break;
            case 't':
                unescaped = "\t";
                break;
            case 'r':
                unescaped = "\r";
                break;
            case '\\':
                unescaped = "\\";
                break;
            default:
                break;
            }
        }
        if (unescaped) {
            value += unescaped;
            ++i;
        } else {
            value += text[i];
        }
    }
    return value;
}

// The program of an Exec value (its first argument), with the string escapes, the quoting and
// "%%" undone; nothing when the quoting is broken.
std::optional<std::string> exec_program(std::string_view exec) {
    const std::string value = unescape_string(exec);
    std::string program;
    std::size_t i = value.find_first_not_of(' ');
    if (i == std::string::npos)
        return std::nullopt;
    if (value[i] == '"') {
        for (++i;; ++i) {
            if (i == value.size())
                return std::nullopt;
            if (value[i] == '"')
                break;
            if (value[i] == '\\' && i + 1 < value.size() &&
                std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos)
                ++i;
            program += value[i];
        }
    } else {
        program = value.substr(i, value.find(' ', i) - i);
    }
    std::string unpercented;
    for (std::size_t k = 0; k < program.size(); ++k) {
        unpercented += program[k];
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%')
            ++k;
    }
    return unpercented;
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
           // Desktops that honour it skip the entry once the program is gone (the package
           // removed), instead of failing to start it at every login.
           "TryExec=" +
           desktop_string(item.path) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool is_hidden(std::string_view text) {
    return main_group_value(text, "Hidden") == "true";
}

bool starts_program(std::string_view text, std::string_view path) {
    const std::optional<std::string_view> exec = main_group_value(text, "Exec");
    return exec && !is_hidden(text) && exec_program(*exec) == path;
}

bool is_current_entry(std::string_view text, std::string_view path) {
    const std::optional<std::string_view> try_exec = main_group_value(text, "TryExec");
    return starts_program(text, path) && try_exec && unescape_string(*try_exec) == path;
}

} // namespace ostrel::platform
