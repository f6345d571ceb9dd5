#include "desktop_state.hpp"

#include <system_error>

#include "layered/layers.hpp"
#include "log.hpp"
#include "server_state.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

layered::Layer defaults_layer() {
    const DesktopState defaults;
    return {"Desktop State Default Values",
            {{"authedUserIDs", nullptr},
             {"appOrigin", *defaults.app_origin},
             {"executablePath", nullptr},
             {"protocol", nullptr}}};
}

// The file the JSON layer reads, if any: an absolute path must name a regular file; a relative one
// is searched for from the working directory upwards.
std::optional<fs::path> json_layer_file(const fs::path& file, const fs::path& working_directory) {
    if (file.is_absolute()) {
        std::error_code error;
        if (fs::is_regular_file(file, error))
            return file;
        return std::nullopt;
    }
    return layered::find_upwards(working_directory, file);
}

Result<DesktopState> read_state(const fs::path& file) {
    layered::Merged merged;
    merged.add(defaults_layer());
    auto values = layered::read_json_object_file(file, DesktopState::max_file_bytes);
    if (!values)
        return values.error();
    merged.add({"JSON file " + file.string(), std::move(*values)});

    auto authed_user_ids = merged.optional_text_list("authedUserIDs");
    if (!authed_user_ids)
        return authed_user_ids.error();
    auto app_origin = merged.optional_text("appOrigin");
    if (!app_origin)
        return app_origin.error();
    auto executable_path = merged.optional_text("executablePath");
    if (!executable_path)
        return executable_path.error();
    auto protocol = merged.optional_text("protocol");
    if (!protocol)
        return protocol.error();
    return DesktopState{std::move(*authed_user_ids), std::move(*app_origin),
                        std::move(*executable_path), std::move(*protocol)};
}

} // namespace

fs::path desktop_state_path(const Config& config, const fs::path& app_location) {
    return resolve_location(location_base(config, app_location),
                            config.desktop_state_file_location);
}

std::optional<DesktopState> DesktopState::from_server_state(const ServerState& state) {
    const Config config = state.custom_config();
    std::error_code error;
    fs::path working_directory = fs::current_path(error);
    return load(desktop_state_path(config, state.app_location), working_directory);
}

std::optional<DesktopState> DesktopState::load(const fs::path& file,
                                               const fs::path& working_directory) {
    std::error_code error;
    const fs::path tested = file.is_absolute() ? file : working_directory / file;
    if (!fs::exists(tested, error)) {
        log::debug(log::app_target, "desktop_state file not found");
        return DesktopState{};
    }
    const auto layer_file = json_layer_file(file, working_directory);
    if (!layer_file)
        return DesktopState{};
    auto state = read_state(*layer_file);
    if (!state) {
        log::debug(log::app_target, "error while parsing desktop_state: {}", state.error().text);
        return std::nullopt;
    }
    return std::move(*state);
}

} // namespace ostrel
