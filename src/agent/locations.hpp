#pragma once

#include <filesystem>

#include "agent/config.hpp"
#include "base/result.hpp"

// Where the agent's files are: worked out once at start-up, from the settings and the place of
// the executable, and handed down. Nothing else resolves a location.

namespace ostrel::agent {

/// Every file location of the agent, resolved. Read-only once built.
struct Locations {
    /// The folder that holds the application bundle, or the executable's own folder; for a build
    /// that keeps its files per user (and no location_base_path), `per_user_location`.
    std::filesystem::path app_location;
    /// The folder of the log file (`logs_folder`).
    std::filesystem::path logs_folder;
    /// The desktop state file (`desktop_state_path`). A relative one is looked for from the working
    /// directory upwards on each read.
    std::filesystem::path desktop_state_file;

    /// The locations that `config` gives with `app_location`.
    static Locations resolve(const Config& config, std::filesystem::path app_location);
};

/// The locations at start-up: the app location of `executable` (`app_location`), replaced by
/// `per_user_location(xdg_data_home, home)` when this build keeps its files per user and
/// location_base_path is unset, then `Locations::resolve`. Fails with the start-up message of the
/// step that fails.
Result<Locations> resolve_locations(const Config& config, const std::filesystem::path& executable,
                                    const char* xdg_data_home, const char* home);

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

/// The folder against which configured relative locations resolve: `location_base_path` when set,
/// otherwise the app location.
std::filesystem::path location_base(const Config& config,
                                    const std::filesystem::path& app_location);

/// The folder of the log file: `logs_dir_location` resolved against the location base.
std::filesystem::path logs_folder(const Config& config, const std::filesystem::path& app_location);

/// Where the desktop state file is: `desktop_state_file_location` resolved against the location
/// base.
std::filesystem::path desktop_state_path(const Config& config,
                                         const std::filesystem::path& app_location);

} // namespace ostrel::agent
