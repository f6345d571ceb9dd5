#pragma once

// The parts of running a helper program that differ between Linux and macOS.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

#include <spawn.h>
#include <sys/types.h>

namespace ostrel::platform::detail {

struct ChildEnd {
    std::optional<int> exit_code;
    std::optional<int> signal;
};

/// Makes the spawn close every descriptor above 2 in the child. Must be the last file action.
/// Returns 0 or an errno value.
int close_other_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes);

/// Waits until child `pid` ends and reaps it, without holding a thread while it runs. If the wait
/// cannot be set up or is abandoned, the child is killed and reaped so no zombie stays behind.
boost::asio::awaitable<Result<ChildEnd>> wait_for_child(pid_t pid);

} // namespace ostrel::platform::detail
