#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace ostrel::platform {

/// The user's own folder for this agent's settings files (App.toml, Http.toml), read when the
/// search from the working folder upwards finds none: a desktop user does not choose the folder
/// the agent starts in. macOS: $HOME/Library/Application Support/<product_name>. Linux:
/// $XDG_CONFIG_HOME/ostrel, or $HOME/.config/ostrel when XDG_CONFIG_HOME is unset or not
/// absolute. Read from the environment; fails when no variable gives an absolute path. The folder
/// may not exist.
Result<std::filesystem::path> user_settings_folder(std::string_view product_name);

} // namespace ostrel::platform
