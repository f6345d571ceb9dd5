#pragma once

#include <optional>
#include <string>

namespace ostrel::platform {

/// The application identity and shell settings compiled into the program.
struct AppContext {
    std::string product_name;
    std::optional<std::string> version;
    std::string bundle_identifier;
    std::string description;
    std::string minimum_system_version;
    /// Regular expression that every URL handed to the opener must match.
    std::string shell_open_scope;
};

/// The context this build was made with (version from the build).
const AppContext& compiled_app_context();

} // namespace ostrel::platform
