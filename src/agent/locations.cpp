/*
 * Works out the agent's file locations at start. `resolve_locations` takes the folder of the
 * executable or its bundle, switches to a per-user data folder when the build asks for it and no
 * base path is set, then derives the logs folder and desktop state file against the location base.
 */
#include "agent/locations.hpp"

#include <string_view>

#include "base/user_folders.hpp"
#include "base/utf8.hpp"
#include "platform/build_facts.hpp"
#include "platform/executable.hpp"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;

fs::path resolve_against_base(const Config& config, const fs::path& app_location,
                              std::string_view location) {
    // An absolute `location` replaces the base entirely under std::filesystem's `/`. Base "/opt/a"
    // with "logs" gives "/opt/a/logs", but "/var/log" stays "/var/log".
    return location_base(config, app_location) / location;
}

} // namespace

Locations Locations::resolve(const Config& config, fs::path app_location) {
    Locations locations;
    // Qualified: inside the struct the bare names are its members.
    locations.logs_folder = agent::logs_folder(config, app_location);
    // Both derived paths read `app_location` before it is moved on the next line. Moving it first
    // would resolve them against a moved-from path.
    locations.desktop_state_file = desktop_state_path(config, app_location);
    locations.app_location = std::move(app_location);
    return locations;
}

Result<Locations> resolve_locations(const Config& config, const fs::path& executable,
                                    const char* xdg_data_home, const char* home) {
    Result<fs::path> location = app_location(executable);
    if (!location)
        return location.error();
    // Chosen at build time: an installed agent cannot write beside its executable, so it keeps its
    // files per user.
    if (keeps_files_per_user() && !config.location_base_path) {
        location = per_user_location(xdg_data_home, home);
        if (!location)
            return Error{"error while getting app location: " + location.error().text};
    }
    return Locations::resolve(config, std::move(*location));
}

Result<fs::path> app_location(const fs::path& executable) {
    const fs::path name = executable.filename();
    // A path ending in a separator, such as "/usr/bin/", has an empty filename and is rejected
    // here.
    if (name.empty() || name == "." || name == "..")
        return Error{"error while getting executable file name"};
    if (!utf8::is_valid(name.native()))
        return Error{"error while getting executable file name string"};
    if (!executable.has_parent_path())
        return Error{"error while getting app location"};
    const fs::path folder = executable.parent_path();

    // Inside a bundle the executable is X.app/Contents/MacOS/X; the app lives where the bundle is.
    return platform::is_bundle_executable(executable, name.native()) ? folder / "../../.." : folder;
}

bool keeps_files_per_user() {
    return platform::build_facts::keeps_files_per_user;
}

Result<fs::path> per_user_location(const char* xdg_data_home, const char* home) {
    auto data_home =
        user_folders::base_folder("XDG_DATA_HOME", xdg_data_home, home, ".local/share");
    if (!data_home)
        return data_home.error();
    // The data home from `base_folder`, with this build's command name appended as the last
    // component.
    return *data_home / platform::build_facts::command_name;
}

fs::path location_base(const Config& config, const fs::path& app_location) {
    if (config.location_base_path) {
        return fs::path(*config.location_base_path);
    }
    return app_location;
}

fs::path logs_folder(const Config& config, const fs::path& app_location) {
    return resolve_against_base(config, app_location, config.logs_dir_location);
}

fs::path desktop_state_path(const Config& config, const fs::path& app_location) {
    return resolve_against_base(config, app_location, config.desktop_state_file_location);
}

} // namespace ostrel::agent
