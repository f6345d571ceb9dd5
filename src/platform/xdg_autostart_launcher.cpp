#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/text.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/login_launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

// Far more than any desktop entry needs; a larger file is not read.
constexpr std::size_t max_entry_bytes = 64 * 1024;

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
        result = file::write_all(fd, text);
    if (::close(fd) != 0 && result)
        result = Error{os_error_text(errno)};
    if (result && ::rename(temporary.c_str(), path.c_str()) != 0)
        result = Error{os_error_text(errno)};
    if (!result)
        ::unlink(temporary.c_str());
    return result;
}

/// The entry's text, or nothing when it does not exist. Anything but a regular file of at most
/// `max_entry_bytes` is a failure, found without waiting (a FIFO) or reading it whole.
Result<std::optional<std::string>> read_if_present(const std::string& path) {
    auto text = file::read_regular_file(path.c_str(), max_entry_bytes);
    if (!text) {
        if (text.error().failure == file::Failure::missing)
            return std::optional<std::string>{};
        return Error{text.error().text};
    }
    return std::optional<std::string>{std::move(*text)};
}

class XdgAutostartLauncher final : public LoginItemLauncher {
public:
    explicit XdgAutostartLauncher(fs::path dir)
        : dir_(std::move(dir)) {}

    boost::asio::awaitable<Result<void>> ensure(const LoginItem& item) override {
        Result<std::string> entry = entry_path(item.name);
        if (!entry)
            co_return entry.error();
        // An entry that already starts this program, and names it to TryExec, stays untouched
        // whatever else it says; an older one without TryExec is written again.
        if (Result<std::optional<std::string>> text = read_if_present(*entry);
            text && *text && is_current_entry(**text, item.path))
            co_return Result<void>{};
        std::error_code error;
        fs::create_directories(dir_, error);
        if (error)
            co_return Error{"cannot create autostart folder " + dir_.string() + ": " +
                            os_error_text(error.value())};
        if (Result<void> written = replace_file(*entry, entry_text(item)); !written)
            co_return Error{"cannot write autostart entry " + *entry + ": " + written.error().text};
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> remove(std::string_view name) override {
        Result<std::string> entry = entry_path(name);
        if (!entry)
            co_return entry.error();
        if (::unlink(entry->c_str()) != 0 && errno != ENOENT)
            co_return Error{"cannot remove autostart entry " + *entry + ": " +
                            os_error_text(errno)};
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<bool>> exists(std::string_view name) override {
        Result<std::string> entry = entry_path(name);
        if (!entry)
            co_return entry.error();
        Result<std::optional<std::string>> text = read_if_present(*entry);
        if (!text)
            co_return Error{"cannot read autostart entry " + *entry + ": " + text.error().text};
        co_return text->has_value() && !is_hidden(**text);
    }

private:
    // The name becomes a file name: it must stay inside the folder. Joined as text, since the
    // health check asks for the entry on every call.
    Result<std::string> entry_path(std::string_view name) const {
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return Error{"invalid login item name \"" + std::string(name) + "\""};
        std::string entry = dir_.native();
        if (!entry.empty() && entry.back() != '/')
            entry += '/';
        return entry.append(name).append(".desktop");
    }

    fs::path dir_;
};

} // namespace

std::unique_ptr<LoginItemLauncher>
make_xdg_autostart_launcher(std::filesystem::path autostart_dir) {
    return std::make_unique<XdgAutostartLauncher>(std::move(autostart_dir));
}

} // namespace ostrel::platform
