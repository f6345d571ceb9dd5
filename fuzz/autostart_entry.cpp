// The autostart entry: whatever file is at the entry's path, the launcher reads it and reports it
// turned off exactly when its [Desktop Entry] group's last Hidden says true (checked against a
// reading of its own, line by line). Any item name and path the agent writes make an entry with
// exactly the five keys it means to write, one group, and never a hidden one; read back, it
// starts that path and names it to TryExec, so the agent leaves it alone at its next start.

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/login_launcher.hpp"

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Groups and their keys (each key with how many times it occurs), comments and blank lines left
// out.
using Keys = std::map<std::string, int>;
std::map<std::string, Keys> read_groups(const std::string& text, bool* hidden) {
    std::map<std::string, Keys> groups;
    std::string group;
    std::istringstream lines(text);
    *hidden = false;
    for (std::string line; std::getline(lines, line, '\n');) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            group = line;
            groups[group];
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trimmed(line.substr(0, equals));
        ++groups[group][key];
        if (group == "[Desktop Entry]" && key == "Hidden")
            *hidden = trimmed(line.substr(equals + 1)) == "true";
    }
    return groups;
}

ostrel::Result<bool> launcher_reads(const std::filesystem::path& folder) {
    static const auto launcher = ostrel::platform::make_xdg_autostart_launcher(folder);
    static boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, launcher->exists("Item"), boost::asio::use_future);
    io.restart();
    io.run();
    return answer.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    bool hidden = false;
    read_groups(text, &hidden);
    FUZZ_CHECK(ostrel::platform::is_hidden(text) == hidden);
    const auto& folder = ostrel::fuzz::scratch_folder();
    ostrel::fuzz::write_file(folder / "Item.desktop", text);
    const ostrel::Result<bool> present = launcher_reads(folder);
    // A regular file is read unless it is over the entry's 64 KiB cap.
    FUZZ_CHECK(present.ok() == (size <= 64 * 1024));
    if (present)
        FUZZ_CHECK(*present == !hidden);

    // The same bytes as the name and path of an item: the first NUL splits them.
    const auto split = text.find('\0');
    ostrel::platform::LoginItem item;
    item.name = text.substr(0, split);
    item.path = split == std::string::npos ? "/opt/ostrel" : text.substr(split + 1);
    const std::string entry = ostrel::platform::entry_text(item);
    FUZZ_CHECK(!ostrel::platform::is_hidden(entry));
    bool entry_hidden = true;
    const auto groups = read_groups(entry, &entry_hidden);
    FUZZ_CHECK(!entry_hidden);
    FUZZ_CHECK(groups.size() == 1 && groups.count("[Desktop Entry]") == 1);
    const Keys expected{
        {"Type", 1}, {"Name", 1}, {"Exec", 1}, {"TryExec", 1}, {"X-GNOME-Autostart-enabled", 1}};
    FUZZ_CHECK(groups.at("[Desktop Entry]") == expected);
    // A value loses the blanks around it when read, as desktops read it: no installed path has
    // them.
    const bool blank_edge =
        !item.path.empty() && (item.path.front() == ' ' || item.path.back() == ' ');
    if (!blank_edge)
        FUZZ_CHECK(ostrel::platform::is_current_entry(entry, item.path));
    return 0;
}
