/*
 * Decides whether the desktop application may be opened for a user. It checks, in order: the user
 * id, the desktop state, its executable path, that the path names an executable regular file, and
 * the list of signed-in users. Each failed step returns false, most after a debug line. The route
 * takes the single user_id query value and answers with a CanOpenResult.
 */
#include <algorithm>

#include "agent/desktop_state.hpp"
#include "agent/endpoints/endpoints.hpp"
#include "agent/server_state.hpp"
#include "base/log.hpp"

#include <sys/stat.h>

namespace ostrel::agent::endpoints {

bool is_executable_file(const std::string& path) {
    // The system would examine the path only up to a NUL, that is another file.
    if (path.find('\0') != std::string::npos)
        return false;
    struct stat status {};
    // stat follows links, so a link to an executable passes and a dangling link makes stat fail;
    // any one of the three execute bits is enough.
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool can_open(const ServerState& state, std::optional<std::string> user_id) {
    if (!user_id) {
        log::debug(log::app_target, "user_id not found");
        return false;
    }
    const auto desktop = DesktopState::from_server_state(state);
    if (!desktop)
        return false;
    if (!desktop->executable_path) {
        log::debug(log::app_target, "desktop_state.executable_path not exists");
        return false;
    }
    if (!is_executable_file(*desktop->executable_path)) {
        log::debug(log::app_target, "app not exists ({})", log::escaped(*desktop->executable_path));
        return false;
    }
    // Loaded again: the desktop application may have signed users in or out meanwhile.
    const auto current = DesktopState::from_server_state(state);
    if (!current)
        return false;
    if (!current->authed_user_ids) {
        log::debug(log::app_target, "desktop_state.authed_user_ids not exists");
        return false;
    }
    const auto& ids = *current->authed_user_ids;
    // Exact byte comparison with no trimming or case folding, so "User1" does not match "user1"
    // and "u1 " does not match "u1".
    if (std::find(ids.begin(), ids.end(), *user_id) == ids.end()) {
        log::debug(log::app_target, "user ({}) is not authed", log::escaped(*user_id));
        return false;
    }
    return true;
}

boost::asio::awaitable<http::Response> can_open(RouteContext context, http::QueryForm query) {
    const bool result = can_open(*context.state, query.single("user_id"));
    co_return http::Response::json(CanOpenResult{result}.to_json());
}

} // namespace ostrel::agent::endpoints
