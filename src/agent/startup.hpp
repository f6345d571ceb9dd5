#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrel::agent {

/// Target of the startup records that are not the agent's "app" records.
inline constexpr std::string_view log_target = "ostrel::application";

/// Acts on the command line before anything else is touched: prints the help or the version and
/// exits 0, or names an argument it does not understand and exits 2. Returns when the agent should
/// start. `arguments` excludes the program name.
void handle_command_line(std::span<const std::string_view> arguments);

/// Starts the agent: settings, log output, login item, the HTTP service on the runtime, then the
/// main thread's event loop. A failure before the event loop prints "error while …" on standard
/// error and exits with status 2.
[[noreturn]] void run();

/// The folder that holds the application bundle when `executable` is X.app/Contents/MacOS/X
/// (returned unresolved, as ".../MacOS/../../.."), else the executable's own folder. Fails with the
/// startup message of the step that fails.
Result<std::filesystem::path> app_location(const std::filesystem::path& executable);

/// Whether this build keeps its files per user (`per_user_location`) when location_base_path is
/// unset, rather than beside the application. Chosen at build time.
bool keeps_files_per_user();

/// Where a per-user build (the Debian package, whose executable sits in /usr/bin) keeps its files
/// in place of the app location: `xdg_data_home`/ostrel when that is an absolute path, else
/// `home`/.local/share/ostrel. Either may be null (unset). Fails when neither is usable.
Result<std::filesystem::path> per_user_location(const char* xdg_data_home, const char* home);

} // namespace ostrel::agent
