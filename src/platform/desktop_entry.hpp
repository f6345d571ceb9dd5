#pragma once

// The XDG desktop entry that starts the agent at login: written from a login item, and read back
// to tell whether the user turned it off.

#include <string>
#include <string_view>

#include "platform/login_launcher.hpp"

namespace ostrel::platform {

/// The entry for `item`: its name and path escaped and quoted so that no text in them can add a
/// key, a group or a field code. TryExec names the same program as Exec.
std::string entry_text(const LoginItem& item);

/// Whether the [Desktop Entry] group says Hidden=true, which turns the entry off.
bool is_hidden(std::string_view text);

/// Whether an entry starts `path` at login: its Exec names that program (escapes, quoting and
/// "%%" undone) and it is not hidden.
bool starts_program(std::string_view text, std::string_view path);

/// Whether an entry starts `path` at login (`starts_program`) and its TryExec names `path` too,
/// so that nothing in it needs writing again.
bool is_current_entry(std::string_view text, std::string_view path);

} // namespace ostrel::platform
