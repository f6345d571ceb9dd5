#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "layered/schema.hpp"
#include "layered/sources.hpp"

namespace ostrel::agent {

/// The agent's settings, loaded once at startup. Each is declared once, in `settings_schema`.
struct Config {
    std::string log_level = "info";
    std::string logs_dir_location = "logs";
    std::string desktop_state_file_location = "desktop.json";
    std::optional<std::string> location_base_path;
    std::uint16_t server_port = 42950;
    /// The origins whose pages may use the endpoints, as browsers serialise them
    /// ("https://app.example"); none: every origin may.
    std::optional<std::vector<std::string>> allowed_origins;

    bool operator==(const Config&) const = default;
};

/// Every setting of `Config`: its key, its default (the defaults layer "App Config Default
/// Values", an unset one as an explicit null), how it is read, and its line of help.
layered::Schema<Config> settings_schema();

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

/// Loads defaults, then the App.toml that `layered::read_sources` finds for `inputs` (from the
/// working folder upwards, else in the user's settings folder), then the OSTREL_* variables.
Result<LoadedConfig> load(const layered::ProcessInputs& inputs);

} // namespace ostrel::agent
