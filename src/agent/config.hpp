#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "layered/merged.hpp"

#include <sys/types.h>

namespace ostrel::agent {

/// The agent's settings, loaded once at startup.
struct Config {
    std::string log_level = "info";
    std::string logs_dir_location = "logs";
    std::string desktop_state_file_location = "desktop.json";
    std::optional<std::string> location_base_path;
    std::uint16_t server_port = 42950;
    /// The origins whose pages may use the endpoints, as browsers serialise them
    /// ("https://app.example"); none: every origin may.
    std::optional<std::vector<std::string>> allowed_origins;

    static Config defaults() { return {}; }

    /// The defaults layer's values ("App Config Default Values"); an absent `location_base_path`
    /// or `allowed_origins` is an explicit null.
    layered::Table to_table() const;
    /// Converts merged values; keys that name no field are ignored.
    static Result<Config> from_merged(const layered::Merged& merged);

    bool operator==(const Config&) const = default;
};

/// The settings and what the operator should hear about where they came from: settings files
/// passed over (see `layered::find_settings_file`), keys and OSTREL_ variables that name no
/// setting. Each warning is one line of text from outside the agent: escape it for a record.
struct LoadedConfig {
    Config config;
    std::vector<std::string> warnings;
    /// The App.toml obeyed; none: no file.
    std::optional<std::filesystem::path> file;
};

/// The lowest `server_port`: port 0 would have the system pick a free port, where no page looks.
inline constexpr std::uint16_t lowest_server_port = 1;

/// Loads defaults, then the first App.toml found from `working_directory` upwards that `user`
/// may obey, or else the one in `user_folder` (the user's own settings folder; empty: none) when
/// `user` may obey it, then the OSTREL_* entries of `environment` ("NAME=VALUE"). An empty
/// `working_directory` skips the search upwards, not the user's own file.
Result<LoadedConfig> load(const std::filesystem::path& working_directory,
                          const std::filesystem::path& user_folder,
                          std::span<const std::string> environment, uid_t user);

} // namespace ostrel::agent
