/*
 * Declares every `Config` setting once, as a key, a writer to a `layered::Value`, a reader that
 * validates and stores it, and a help line. That one table feeds the help, the defaults layer and
 * the known-key list. `load` finds App.toml and the OSTREL_ variables through
 * `layered::read_sources`, then stacks defaults, file and environment in that order in a `Merged`.
 * It then extracts `Config` through the readers, so later layers win. Path settings reject an
 * embedded NUL, and `allowed_origins` stores each origin in the form browsers send.
 */
#include "agent/config.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "agent/origins.hpp"

namespace ostrel::agent {

namespace {

using layered::Found;
using layered::Value;

// The system reads a path up to its first NUL: a path holding one would name another file.
Result<void> check_path(const Found& found, const std::string& path) {
    // Success with no error text when the path holds no NUL.
    if (path.find('\0') == std::string::npos)
        return {};
    // The error names the key and the layer it came from, for example "(TOML file …/App.toml)".
    return Error{fmt::format("{}: expected a path, found text holding a NUL character ({})",
                             found.key, found.origin)};
}

// A pointer to member lets one writer and one reader template serve each text field.
template <std::string Config::*field>
Value write_text(const Config& config) {
    return Value(config.*field);
}

template <std::string Config::*field>
Result<void> read_text(const Found& found, Config& config) {
    // `layered::read` reports a wrong kind, such as a number where text is expected.
    auto value = layered::read<std::string>(found);
    if (!value)
        return value.error();
    config.*field = std::move(*value);
    return {};
}

template <std::string Config::*field>
Result<void> read_path(const Found& found, Config& config) {
    // The text is read and stored first, and only then checked for a NUL.
    if (Result<void> read = read_text<field>(found, config); !read)
        return read;
    return check_path(found, config.*field);
}

Value write_location_base_path(const Config& config) {
    // Unset becomes an explicit null, so the defaults table still has the key.
    return config.location_base_path ? Value(*config.location_base_path) : Value(nullptr);
}

Result<void> read_location_base_path(const Found& found, Config& config) {
    // Null or text is accepted. Empty text counts as a set base, not as unset.
    auto base = layered::read<std::optional<std::string>>(found);
    if (!base)
        return base.error();
    config.location_base_path = std::move(*base);
    // The NUL check applies only when a base is set.
    return config.location_base_path ? check_path(found, *config.location_base_path)
                                     : Result<void>{};
}

Value write_server_port(const Config& config) {
    // Widened to a signed 64-bit value for the JSON value.
    return Value(static_cast<std::int64_t>(config.server_port));
}

Result<void> read_server_port(const Found& found, Config& config) {
    // The bounds 1 to 65535 guarantee the cast below fits in 16 bits; 0 and 70000 fail here with
    // the range in the message.
    auto port = layered::read_whole_number(found, lowest_server_port, 65535);
    if (!port)
        return port.error();
    config.server_port = static_cast<std::uint16_t>(*port);
    return {};
}

Value write_allowed_origins(const Config& config) {
    // Unset is written as null, matching the defaults layer.
    if (!config.allowed_origins)
        return nullptr;
    boost::json::array origins;
    for (const std::string& origin : *config.allowed_origins)
        origins.emplace_back(origin);
    // A set but empty list is written as [], which stays distinct from null.
    return origins;
}

Result<void> read_allowed_origins(const Found& found, Config& config) {
    // Null is the defaults layer's "unset"; a value the operator gives must be a list.
    if (found.value->is_null()) {
        // Back to unset, which the `Config` field comment describes as every origin allowed.
        config.allowed_origins = std::nullopt;
        return {};
    }
    auto origins = layered::read<std::vector<std::string>>(found);
    if (!origins)
        return origins.error();
    // As browsers write them, so that comparing the Origin header is comparing text.
    std::vector<std::string> serialized;
    for (const std::string& origin : *origins) {
        auto checked = origins::serialized(origin);
        if (!checked)
            return Error{fmt::format("{}: {} ({})", found.key, checked.error().text, found.origin)};
        serialized.push_back(std::move(*checked));
    }
    config.allowed_origins = std::move(serialized);
    return {};
}

// Table order is the order of the help rows and of the key list quoted in unknown-setting
// warnings.
const layered::Setting<Config> config_settings[] = {
    {"log_level", write_text<&Config::log_level>, read_text<&Config::log_level>,
     "off, error, warn, info, debug or trace"},
    {"logs_dir_location", write_text<&Config::logs_dir_location>,
     read_path<&Config::logs_dir_location>, "the folder of the log file"},
    {"desktop_state_file_location", write_text<&Config::desktop_state_file_location>,
     read_path<&Config::desktop_state_file_location>, "the desktop state file"},
    {"location_base_path", write_location_base_path, read_location_base_path,
     "base of relative locations; when unset, the base under Files below"},
    {"server_port", write_server_port, read_server_port, "TCP port on 127.0.0.1, 1 to 65535"},
    {"allowed_origins", write_allowed_origins, read_allowed_origins,
     "origins whose pages may use it, as [\"https://app.example\"]; unset: any page; pages of "
     "others get 403"},
};

// Built once from the table and used by the source reader to spot unknown keys.
const std::vector<std::string_view> config_keys = layered::keys_of<Config>(config_settings);
const std::string known_settings_text = "the settings: " + layered::joined_keys(config_keys);

// The HTTP layer reads OSTREL_HTTP_* itself and names its own unknown variables.
constexpr std::string_view http_layer_keys[] = {"http_"};

} // namespace

layered::Schema<Config> settings_schema() {
    return config_settings;
}

Result<LoadedConfig> load(const layered::ProcessInputs& inputs) {
    // The nouns and texts here make up the warnings, for example "settings file … unknown settings
    // … (the settings: …)".
    const layered::SourcesRule rule{
        .file = "App.toml",
        .file_kind = "settings file",
        .key_noun = "setting",
        .keys = config_keys,
        .tables = {},
        .known_keys_text = known_settings_text,
        .prefix = "OSTREL_",
        .environment_layer_name = "environment variables OSTREL_*",
        .other_variable_keys = {},
        .skipped_variable_keys = {},
        .foreign_key_prefixes = http_layer_keys,
        .known_variables_text =
            "the agent's variables: OSTREL_ and a setting's name, such as OSTREL_SERVER_PORT, and "
            "OSTREL_HTTP_* for its HTTP layer",
    };
    // An App.toml that cannot be parsed fails here, with its path and line in the message.
    auto sources = layered::read_sources(rule, inputs);
    if (!sources)
        return sources.error();

    layered::Merged merged;
    // Each layer's name appears in parentheses in error messages. Layers added later override
    // earlier ones, so the environment beats the file, which beats the defaults.
    merged.add(
        {"App Config Default Values", layered::defaults_table<Config>(config_settings, Config{})});
    // The file layer is added only when a file was found and obeyed.
    if (sources->file)
        merged.add({"TOML file " + sources->file->string(), std::move(sources->file_values)});
    merged.add(sources->environment);

    // Each reader runs over the merged value for its key, starting from a default `Config`.
    auto config = layered::extract<Config>(config_settings, merged, Config{});
    if (!config)
        return config.error();
    // The warnings and the obeyed file go to the caller to report; they do not stop the load.
    return LoadedConfig{std::move(*config), std::move(sources->warnings), std::move(sources->file)};
}

} // namespace ostrel::agent
