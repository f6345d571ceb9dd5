#pragma once

#include <optional>
#include <string>

namespace ostrel::agent {
struct ServerState;
}

namespace ostrel::agent::endpoints {

/// Whether the desktop application can be opened for `user_id`: its executable must exist with an
/// execute bit and the user must be signed in to it. Every reason for false is a debug line.
/// Reads the desktop state file afresh (up to twice).
bool can_open(const ServerState& state, std::optional<std::string> user_id);

/// A regular file (after following links) with at least one execute permission bit.
bool is_executable_file(const std::string& path);

} // namespace ostrel::agent::endpoints
