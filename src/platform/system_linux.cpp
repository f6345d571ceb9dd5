// What differs on Linux, in one place: the usable cores, the highest open-file limit, the
// executable's path, the login-item launcher, giving memory back, the opener, the per-user logs
// and settings folders, and the desktop's notifications. Each is declared in the header of its
// concept. (Helper processes, the event loop and socket owners have files of their own.)

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/text.hpp"
#include "base/user_folders.hpp"
#include "platform/build_facts.hpp"
#include "platform/descriptors_platform.hpp"
#include "platform/desktop_notification.hpp"
#include "platform/executable.hpp"
#include "platform/login_launcher.hpp"
#include "platform/memory.hpp"
#include "platform/opener.hpp"
#include "platform/runtime.hpp"
#include "platform/user_logs.hpp"
#include "platform/user_settings.hpp"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

namespace ostrel::platform {

// The affinity mask, not the machine: a process pinned to one core gains nothing from more
// workers, only threads that take turns on that core.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    return std::max(1, CPU_COUNT(&set));
}

// Linux accepts any soft limit up to the hard one (which fs.nr_open keeps finite).
rlim_t detail::highest_soft_open_file_limit(rlim_t hard) {
    return hard;
}

Result<std::filesystem::path> current_executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return Error{os_error_text(errno)};
        // readlink truncates silently; a full buffer may mean a longer path.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::unique_ptr<LoginItemLauncher>> make_platform_launcher() {
    auto config_home = user_folders::base_folder("XDG_CONFIG_HOME", ".config");
    if (!config_home)
        return Error{"cannot find the autostart folder: " + config_home.error().text};
    return make_xdg_autostart_launcher(*config_home / "autostart");
}

// The C library returns freed memory by itself only from the top of each thread's heap; a long-
// lived block above a freed range keeps the range resident. malloc_trim also releases the free
// pages inside the heaps, of every thread's arena.
void release_free_memory() {
    ::malloc_trim(0);
}

// Looked up on PATH; never /usr/bin/open, which on Linux can be an unrelated console tool.
const char* system_opener_program() {
    return "xdg-open";
}

// The folders are named after the command, as the per-user data folder is.
Result<std::filesystem::path> user_logs_folder(std::string_view) {
    auto state_home = user_folders::base_folder("XDG_STATE_HOME", ".local/state");
    if (!state_home)
        return state_home.error();
    return *state_home / build_facts::command_name;
}

Result<std::filesystem::path> user_settings_folder(std::string_view) {
    auto config_home = user_folders::base_folder("XDG_CONFIG_HOME", ".config");
    if (!config_home)
        return config_home.error();
    return *config_home / build_facts::command_name;
}

// The desktop's own tool, where it is installed (Debian: libnotify-bin).
NotifierCommand desktop_notification_command(std::string_view title, std::string_view message) {
    return notify_send_command(title, message);
}

} // namespace ostrel::platform
