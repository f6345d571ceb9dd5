#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/build_facts.hpp"

// The command line: what the agent accepts, and the texts it prints for --help, --version and a
// rejected argument. The manual page mirrors `help_text`, so keep the two in step.

namespace ostrel::agent::command_line {

/// The command's name in every text below.
inline constexpr std::string_view command_name = platform::build_facts::command_name;

enum class Action {
    run,     ///< start the agent
    help,    ///< print `help_text` and exit 0
    version, ///< print `version_text` and exit 0
    reject,  ///< print `rejection_text` and exit with the fatal start-up status
};

struct CommandLine {
    Action action = Action::run;
    /// The first argument that is not understood (for `Action::reject`).
    std::string rejected;
};

/// Reads the arguments after the program name. "-psn_…" (which macOS may add when it starts an
/// application) is ignored. Any argument other than "-h", "--help" and "--version" rejects the
/// whole command line, wherever it stands; otherwise the first of those wins.
CommandLine parse(std::span<const std::string_view> arguments);

/// What the agent is, its options, settings, files, log and endpoints; ends with a line break.
std::string help_text();

/// "ostrel <version>\n", the version this build was made with.
std::string version_text();

/// Two lines: the rejected argument (quoted, control characters escaped) and the hint to --help.
std::string rejection_text(std::string_view argument);

} // namespace ostrel::agent::command_line
