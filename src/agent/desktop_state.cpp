#include "agent/desktop_state.hpp"

#include <system_error>

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "agent/server_state.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "layered/files.hpp"
#include "layered/typed.hpp"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;

// The file's values over the defaults: a key the file holds (null included) replaces the
// default, a key it lacks keeps it.
Result<DesktopState> read_state(std::string_view content, std::string_view what) {
    // The document lives only while it is read: its memory comes from the stack while it fits.
    unsigned char buffer[4096];
    boost::json::monotonic_resource memory(buffer, sizeof buffer);
    const auto values = layered::parse_json_object(content, what, &memory);
    if (!values)
        return values.error();
    const auto found = [&](std::string_view key) {
        return layered::Found{values->if_contains(key), key, what};
    };
    DesktopState state;
    auto authed_user_ids =
        layered::read<std::optional<std::vector<std::string>>>(found("authedUserIDs"));
    if (!authed_user_ids)
        return authed_user_ids.error();
    state.authed_user_ids = std::move(*authed_user_ids);
    if (values->contains("appOrigin")) {
        auto app_origin = layered::read<std::optional<std::string>>(found("appOrigin"));
        if (!app_origin)
            return app_origin.error();
        state.app_origin = std::move(*app_origin);
    }
    auto executable_path = layered::read<std::optional<std::string>>(found("executablePath"));
    if (!executable_path)
        return executable_path.error();
    state.executable_path = std::move(*executable_path);
    auto protocol = layered::read<std::optional<std::string>>(found("protocol"));
    if (!protocol)
        return protocol.error();
    state.protocol = std::move(*protocol);
    return state;
}

void log_parse_failure(std::string_view description) {
    log::debug(log::app_target, "error while parsing desktop_state: {}", log::escaped(description));
}

// `DesktopState::load` without the notice; `missing` says whether the file was not there.
std::optional<DesktopState> load_file(const fs::path& file, const fs::path& working_directory,
                                      bool& missing) {
    const auto not_found = [&missing] {
        log::debug(log::app_target, "desktop_state file not found");
        missing = true;
        return DesktopState{};
    };

    std::error_code error;
    // An absolute file is opened at once, and what the open says decides whether it exists. A
    // relative one is tested in the working directory, then searched for from there upwards; the
    // search only stats. Either way what is read is judged on the opened descriptor, so a FIFO
    // or device swapped in after any test is refused at once instead of blocking the request.
    std::optional<fs::path> found;
    if (!file.is_absolute()) {
        if (!fs::exists(working_directory / file, error))
            return not_found();
        found = layered::find_upwards(working_directory, file);
        if (!found)
            return DesktopState{};
    }
    const fs::path& to_read = found ? *found : file;
    const std::string what = "JSON file " + to_read.string();
    auto content = file::read_regular_file(to_read.c_str(), DesktopState::max_file_bytes);
    if (!content) {
        switch (content.error().failure) {
        case file::Failure::missing: // nothing there, or removed since the test
            return not_found();
        case file::Failure::not_regular_file: // as a folder at the path: no values, no line
            return DesktopState{};
        case file::Failure::unreadable:
            // A folder on the way that cannot be searched hides the file as much as its absence.
            if (!fs::exists(to_read, error))
                return not_found();
            break;
        case file::Failure::too_large:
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

} // namespace

void MissingFileNotice::missing(const fs::path& expected) {
    if (said_.exchange(true))
        return;
    log::info(log::app_target,
              "The desktop state file {} does not exist: /can-open and /open-url answer false "
              "until the desktop application writes it",
              log::escaped(expected.native()));
}

void MissingFileNotice::found() {
    said_.store(false);
}

std::optional<DesktopState> DesktopState::from_server_state(const ServerState& state) {
    const fs::path& file = state.locations.desktop_state_file;
    if (file.is_absolute())
        return load(file, {}, state.missing_desktop_state.get());
    std::error_code ignored; // no working directory: the relative file is not found
    return load(file, fs::current_path(ignored), state.missing_desktop_state.get());
}

std::optional<DesktopState> DesktopState::load(const fs::path& file,
                                               const fs::path& working_directory,
                                               MissingFileNotice* notice) {
    bool missing = false;
    auto state = load_file(file, working_directory, missing);
    if (notice && missing)
        notice->missing(file.is_absolute() ? file : working_directory / file);
    else if (notice)
        notice->found();
    return state;
}

} // namespace ostrel::agent
