#pragma once

#include <string>
#include <string_view>

// What the AppleScript helpers (login items, notifications) share.

namespace ostrel::platform {

/// `text` as an AppleScript string literal: between double quotes, with each backslash and
/// double quote escaped, so that text from outside (a name, a path, a message) cannot end the
/// literal and become script.
std::string apple_script_string(std::string_view text);

} // namespace ostrel::platform
