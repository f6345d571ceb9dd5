#include "agent/config.hpp"

#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "agent/origins.hpp"
#include "layered/environment.hpp"
#include "layered/files.hpp"
#include "layered/unknown_keys.hpp"

namespace ostrel::agent {

namespace {

constexpr std::string_view defaults_layer_name = "App Config Default Values";
constexpr std::string_view environment_layer_name = "environment variables OSTREL_*";
constexpr std::string_view file_name = "App.toml";

constexpr std::string_view setting_names[] = {
    "log_level",          "logs_dir_location", "desktop_state_file_location",
    "location_base_path", "server_port",       "allowed_origins",
};
constexpr std::string_view known_settings_text =
    "the settings: log_level, logs_dir_location, desktop_state_file_location, "
    "location_base_path, server_port, allowed_origins";
// The HTTP layer reads OSTREL_HTTP_* itself and names its own unknown variables.
constexpr std::string_view http_layer_keys[] = {"http_"};
constexpr std::string_view known_variables_text =
    "the agent's variables: OSTREL_ and a setting's name, such as OSTREL_SERVER_PORT, and "
    "OSTREL_HTTP_* for its HTTP layer";

// A field absent from the merged values keeps its default; present, it must have the right kind.
Result<void> read_text(const layered::Merged& merged, std::string_view key, std::string& field) {
    if (!merged.values().contains(key)) {
        return {};
    }
    auto value = merged.get<std::string>(key);
    if (!value) {
        return value.error();
    }
    field = std::move(*value);
    return {};
}

// The system reads a path up to its first NUL: a path holding one would name another file.
Result<void> check_path(const layered::Merged& merged, std::string_view key,
                        const std::string& path) {
    if (path.find('\0') == std::string::npos) {
        return {};
    }
    return Error{fmt::format("{}: expected a path, found text holding a NUL character ({})", key,
                             merged.origin(key))};
}

// The App.toml to obey: the first found from the working directory upwards, else the user's own.
// Without a working directory there is nothing to search upwards from; the user's own file still
// counts.
Result<layered::SettingsSearch> find_app_toml(const std::filesystem::path& working_directory,
                                              const std::filesystem::path& user_folder,
                                              uid_t user) {
    if (!working_directory.empty())
        return layered::find_settings_file(working_directory, file_name, user, user_folder);
    if (user_folder.empty())
        return layered::SettingsSearch{};
    return layered::find_settings_file(user_folder, user_folder / file_name, user);
}

} // namespace

layered::Table Config::to_table() const {
    layered::Table table;
    table["log_level"] = log_level;
    table["logs_dir_location"] = logs_dir_location;
    table["desktop_state_file_location"] = desktop_state_file_location;
    if (location_base_path) {
        table["location_base_path"] = *location_base_path;
    } else {
        table["location_base_path"] = nullptr;
    }
    table["server_port"] = static_cast<std::int64_t>(server_port);
    if (allowed_origins) {
        boost::json::array origins;
        for (const std::string& origin : *allowed_origins)
            origins.emplace_back(origin);
        table["allowed_origins"] = std::move(origins);
    } else {
        table["allowed_origins"] = nullptr;
    }
    return table;
}

Result<Config> Config::from_merged(const layered::Merged& merged) {
    Config config;
    for (auto [key, field] :
         {std::pair{"log_level", &config.log_level},
          std::pair{"logs_dir_location", &config.logs_dir_location},
          std::pair{"desktop_state_file_location", &config.desktop_state_file_location}}) {
        if (auto read = read_text(merged, key, *field); !read) {
            return read.error();
        }
    }
    for (auto [key, field] :
         {std::pair{"logs_dir_location", &config.logs_dir_location},
          std::pair{"desktop_state_file_location", &config.desktop_state_file_location}}) {
        if (auto checked = check_path(merged, key, *field); !checked) {
            return checked.error();
        }
    }
    if (merged.values().contains("location_base_path")) {
        auto base = merged.get<std::optional<std::string>>("location_base_path");
        if (!base) {
            return base.error();
        }
        config.location_base_path = std::move(*base);
        if (config.location_base_path) {
            if (auto checked = check_path(merged, "location_base_path", *config.location_base_path);
                !checked) {
                return checked.error();
            }
        }
    }
    if (merged.values().contains("server_port")) {
        auto port =
            layered::read_whole_number(merged.find("server_port"), lowest_server_port, 65535);
        if (!port) {
            return port.error();
        }
        config.server_port = static_cast<std::uint16_t>(*port);
    }
    // Null is the defaults layer's "unset"; a value the operator gives must be a list.
    if (const layered::Found found = merged.find("allowed_origins");
        found.value != nullptr && !found.value->is_null()) {
        auto origins = layered::read<std::vector<std::string>>(found);
        if (!origins)
            return origins.error();
        // As browsers write them, so that comparing the Origin header is comparing text.
        std::vector<std::string> serialized;
        for (const std::string& origin : *origins) {
            auto checked = origins::serialized(origin);
            if (!checked)
                return Error{fmt::format("allowed_origins: {} ({})", checked.error().text,
                                         merged.origin("allowed_origins"))};
            serialized.push_back(std::move(*checked));
        }
        config.allowed_origins = std::move(serialized);
    }
    return config;
}

Result<LoadedConfig> load(const std::filesystem::path& working_directory,
                          const std::filesystem::path& user_folder,
                          std::span<const std::string> environment, uid_t user) {
    std::vector<std::string> warnings;
    std::optional<std::filesystem::path> obeyed;
    layered::Merged merged;
    merged.add({std::string(defaults_layer_name), Config::defaults().to_table()});

    const auto search = find_app_toml(working_directory, user_folder, user);
    if (!search)
        return search.error();
    for (const auto& passed : search->passed_over)
        warnings.push_back(layered::passed_over_text(passed, user));
    if (search->file) {
        auto values = layered::read_toml_file(*search->file);
        if (!values) {
            return values.error();
        }
        const auto unknown = layered::unknown_keys(*values, setting_names);
        if (!unknown.empty())
            warnings.push_back(
                layered::unknown_names_text("settings file " + search->file->path.string(),
                                            "setting", unknown, known_settings_text));
        merged.add({"TOML file " + search->file->path.string(), std::move(*values)});
        obeyed = search->file->path;
    }

    auto environment_values = layered::environment_layer("OSTREL_", environment);
    environment_values.name = environment_layer_name;
    merged.add(environment_values);
    const auto unknown =
        layered::unknown_variables("OSTREL_", environment, setting_names, http_layer_keys);
    if (!unknown.empty())
        warnings.push_back(
            layered::unknown_names_text("environment", "variable", unknown, known_variables_text));

    auto config = Config::from_merged(merged);
    if (!config)
        return config.error();
    return LoadedConfig{std::move(*config), std::move(warnings), std::move(obeyed)};
}

} // namespace ostrel::agent
