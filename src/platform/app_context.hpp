#pragma once

#include <optional>
#include <string>

namespace ostrel::platform {

/// The application identity and shell settings that the program reads. (The bundle identifier
/// and the oldest macOS it runs on go into the bundle's Info.plist, written by the build.)
struct AppContext {
    std::string product_name;
    std::optional<std::string> version;
    /// What every URL handed to the opener begins with: the product's scheme and "://".
    std::string url_prefix;
};

/// The context this build was made with (version from the build).
const AppContext& compiled_app_context();

} // namespace ostrel::platform
