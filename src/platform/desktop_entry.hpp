#pragma once

// The XDG desktop entry that starts the agent at login: written from a login item, and read back
// to tell whether the user turned it off.

#include <string>
#include <string_view>

#include "platform/login_launcher.hpp"

namespace ostrel::platform {

/// The entry for `item`: its name and path escaped and quoted so that no text in them can add a
/// key, a group or a field code.
std::string entry_text(const LoginItem& item);

/// Whether the [Desktop Entry] group says Hidden=true, which turns the entry off.
bool is_hidden(std::string_view text);

} // namespace ostrel::platform
