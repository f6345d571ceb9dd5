#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrel::agent {

/// Target of the startup records that are not the agent's "app" records.
inline constexpr std::string_view log_target = "ostrel::application";

/// Acts on the command line before anything else is touched: prints the help or the version and
/// exits 0, or names an argument it does not understand and exits 2. Returns when the agent should
/// start. `arguments` excludes the program name.
void handle_command_line(std::span<const std::string_view> arguments);

/// Starts the agent: settings, log output, login item, the HTTP service on the runtime, then the
/// main thread's event loop. A failure before the event loop prints "error while …" on standard
/// error and exits with status 2.
[[noreturn]] void run();

} // namespace ostrel::agent
