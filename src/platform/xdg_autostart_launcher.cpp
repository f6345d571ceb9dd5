#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/login_launcher.hpp"
#include "platform/process.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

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

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r";
    std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

/// The raw value of `key` in the [Desktop Entry] group (the first one), or nothing.
std::optional<std::string_view> main_group_value(std::string_view text, std::string_view key) {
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
            trim(line.substr(0, equals)) == key)
            return trim(line.substr(equals + 1));
    }
    return std::nullopt;
}

/// Whether the entry says Hidden=true, which turns it off.
bool is_hidden(std::string_view text) {
    return main_group_value(text, "Hidden") == "true";
}

/// The program of an Exec value (its first argument), with the string escapes, the quoting and
/// "%%" undone; nothing when the quoting is broken.
std::optional<std::string> exec_program(std::string_view exec) {
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
        const char* unescaped = nullptr;
        if (exec[i] == '\\') {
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
            value += exec[i];
        }
    }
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

/// Whether an entry already starts `path` at login (and is not turned off).
bool starts(std::string_view text, const std::string& path) {
    const std::optional<std::string_view> exec = main_group_value(text, "Exec");
    return exec && !is_hidden(text) && exec_program(*exec) == path;
}

Result<void> write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error{os_error_text(errno)};
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// A temporary file in the same folder, renamed over the entry, so a reader never sees half of it.
Result<void> replace_file(const fs::path& path, const std::string& text) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"));
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return Error{os_error_text(errno)};
    Result<void> result;
    if (::fchmod(fd, 0644) != 0)
        result = Error{os_error_text(errno)};
    if (result)
        result = write_all(fd, text);
    if (::close(fd) != 0 && result)
        result = Error{os_error_text(errno)};
    if (result && ::rename(temporary.c_str(), path.c_str()) != 0)
        result = Error{os_error_text(errno)};
    if (!result)
        ::unlink(temporary.c_str());
    return result;
}

/// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
    // Not blocking and type-checked on the descriptor: a FIFO put there must not hang the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>{};
        return Error{os_error_text(errno)};
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return Error{os_error_text(error)};
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        // A folder reads as the system says when reading one.
        return Error{S_ISDIR(status.st_mode) ? os_error_text(EISDIR) : "not a regular file"};
    }
    constexpr std::size_t max_entry = 64 * 1024; // bytes; an autostart entry is a few lines
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return Error{os_error_text(error)};
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > max_entry) {
            ::close(fd);
            return Error{"larger than 64 KiB"};
        }
    }
    ::close(fd);
    return std::optional<std::string>{std::move(text)};
}

class XdgAutostartLauncher final : public LoginItemLauncher {
public:
    explicit XdgAutostartLauncher(fs::path dir)
        : dir_(std::move(dir)) {}

    boost::asio::awaitable<Result<void>> ensure(const LoginItem& item) override {
        Result<fs::path> entry = entry_path(item.name);
        if (!entry)
            co_return entry.error();
        // An entry that already starts this program stays untouched, whatever else it says.
        if (Result<std::optional<std::string>> text = read_if_present(*entry);
            text && *text && starts(**text, item.path))
            co_return Result<void>{};
        std::error_code error;
        fs::create_directories(dir_, error);
        if (error)
            co_return Error{"cannot create autostart folder " + dir_.string() + ": " +
                            os_error_text(error.value())};
        if (Result<void> written = replace_file(*entry, entry_text(item)); !written)
            co_return Error{"cannot write autostart entry " + entry->string() + ": " +
                            written.error().text};
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> remove(std::string_view name) override {
        Result<fs::path> entry = entry_path(name);
        if (!entry)
            co_return entry.error();
        if (::unlink(entry->c_str()) != 0 && errno != ENOENT)
            co_return Error{"cannot remove autostart entry " + entry->string() + ": " +
                            os_error_text(errno)};
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<bool>> exists(std::string_view name) override {
        Result<fs::path> entry = entry_path(name);
        if (!entry)
            co_return entry.error();
        Result<std::optional<std::string>> text = read_if_present(*entry);
        if (!text)
            co_return Error{"cannot read autostart entry " + entry->string() + ": " +
                            text.error().text};
        co_return text->has_value() && !is_hidden(**text);
    }

private:
    // The name becomes a file name: it must stay inside the folder.
    Result<fs::path> entry_path(std::string_view name) const {
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return Error{"invalid login item name \"" + std::string(name) + "\""};
        return dir_ / (std::string(name) + ".desktop");
    }

    fs::path dir_;
};

} // namespace

std::unique_ptr<LoginItemLauncher>
make_xdg_autostart_launcher(std::filesystem::path autostart_dir) {
    return std::make_unique<XdgAutostartLauncher>(std::move(autostart_dir));
}

} // namespace ostrel::platform
