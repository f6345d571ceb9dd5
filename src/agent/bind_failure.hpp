#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"

#include <sys/types.h>

// Why the agent could not listen, said so that the operator knows what to do: the address and
// port it tried (the HTTP layer's own text, "binding failed: Permission denied (os error 13)",
// names neither) and, for a taken port, who holds it: an ostrel that is already running, or
// another program, asked once, just before the agent gives up.

namespace ostrel::agent {

/// The version in a whole HTTP response as received, when it is an ostrel's "/health-check"
/// answer: status 200 and a JSON object with "healthy", "currentVersion" and "autostartEnabled".
/// Nothing when it is anything else, or when the version is not a short plain text (it comes
/// from whatever holds the port, and goes into the log).
std::optional<std::string> health_check_version(std::string_view response);

/// Sends "GET /health-check" to `address`:`port` and returns what came back before the peer
/// closed, `limit` elapsed or 64 KiB arrived; nothing when no connection could be made. Blocks
/// the calling thread for at most about `limit`. Expects SIGPIPE to be ignored, as the agent
/// does from its start.
std::optional<std::string> probe_health_check(const std::string& address, std::uint16_t port,
                                              std::chrono::milliseconds limit);

/// Whether a whole response is an ostrel's refusal of the probe: "403 Forbidden (/health-check)",
/// which an ostrel answers programs of another user than its own.
bool refused_by_an_ostrel(std::string_view response);

/// Who runs what holds the port, where the system tells it (Linux).
struct PortHolder {
    uid_t holder; ///< the user whose program listens there
    uid_t user;   ///< the user running this agent
};

/// The version of the ostrel that holds the port when it is one of this agent's own user: it
/// answered the health check, and the system says whose program listens there (`holder`).
/// Nothing otherwise, and wherever the system does not tell (macOS).
std::optional<std::string> own_agent_version(const std::optional<std::string>& response,
                                             const std::optional<PortHolder>& holder);

/// The record of a start that finds the user's own agent serving the port: that agent goes on,
/// this start ends, and how to start it afresh.
std::string already_running_text(const std::string& address, std::uint16_t port,
                                 std::string_view version, uid_t user);

/// One log line naming the port and what holds it, from `probe_health_check`'s result: an ostrel,
/// another program, or (when no connection could be made) probably an outgoing connection that
/// was given the port as its local port. With `holder` it names the user whose program that is.
/// For another user's ostrel it says what is so: only one user's agent can serve the port at a
/// time (pages call that port, so another port is no help), this user's can once theirs has
/// stopped, and how they stop it; it never suggests /shutdown, which would stop their agent.
/// Without `holder`, an ostrel that answers may be either user's, and the line says both.
std::string port_owner_text(const std::string& address, std::uint16_t port,
                            const std::optional<std::string>& response,
                            const std::optional<PortHolder>& holder = std::nullopt);

/// One line for a bind failure other than a taken port (for which `port_owner_text` says what
/// holds it): it names the address and port that `failure` tried and, for a privileged port or an
/// address that this machine does not have, what to do. Nothing for any other failure.
std::optional<std::string> bind_failure_text(const http::LaunchError& failure);

/// What a failed start's bind failure means.
struct BindFailure {
    /// The user's own agent serves the port: this start ends without failing, and `text` is
    /// `already_running_text`.
    bool own_agent_serves = false;
    /// Otherwise the line that says why the agent could not listen and what to do.
    std::string text;
};

/// Explains `failure` when it is a bind failure: for a taken port it asks whatever holds the port
/// for its health check (blocking for at most about a second) and the system for whose program
/// that is. Nothing for any other failure.
std::optional<BindFailure> explain_bind_failure(const http::LaunchError& failure);

} // namespace ostrel::agent
