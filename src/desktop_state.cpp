#include "desktop_state.hpp"

#include <system_error>

#include <fmt/format.h>

#include "file.hpp"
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

Result<DesktopState> read_state(std::string_view content, std::string_view what) {
    layered::Merged merged;
    merged.add(defaults_layer());
    auto values = layered::parse_json_object(content, what);
    if (!values)
        return values.error();
    merged.add({std::string(what), std::move(*values)});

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

void log_parse_failure(std::string_view description) {
    log::debug(log::app_target, "error while parsing desktop_state: {}", log::escaped(description));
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
    // A relative location is searched for from the working directory upwards. The search only
    // stats; what is read is judged on the opened descriptor, so a FIFO or device swapped in
    // after the search is refused at once instead of blocking the request.
    const auto layer_file =
        file.is_absolute() ? std::optional(file) : layered::find_upwards(working_directory, file);
    if (!layer_file)
        return DesktopState{};
    const std::string what = "JSON file " + layer_file->string();
    auto content = file::read_regular_file(*layer_file, max_file_bytes);
    if (!content) {
        switch (content.error().failure) {
        case file::Failure::missing: // removed since the existence test
            log::debug(log::app_target, "desktop_state file not found");
            return DesktopState{};
        case file::Failure::not_regular_file: // as a folder at the path: no values, no line
            return DesktopState{};
        case file::Failure::too_large:
        case file::Failure::unreadable:
            break;
        }
        log_parse_failure(fmt::format("could not read {}: {}", what, content.error().text));
        return std::nullopt;
    }
    auto state = read_state(*content, what);
    if (!state) {
        log_parse_failure(state.error().text);
        return std::nullopt;
    }
    return std::move(*state);
}

} // namespace ostrel
