#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "http/server.hpp"
#include "platform/socket_owner.hpp"

#include <sys/types.h>

// Whose programs the agent serves on a machine shared by several accounts: loopback is open to
// every local user, so the agent asks the system who made each connection.

namespace ostrel::agent {

/// How long the agent waits for the system to tell who made a connection. The kernel answers at
/// once; this only bounds the time a worker thread can be held.
inline constexpr std::chrono::milliseconds owner_lookup_limit{100};

/// Who holds the socket at `local`, connected to `remote` (`platform::tcp_socket_owner`).
using OwnerLookup = std::function<Result<platform::SocketOwner>(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote)>;

/// Serves the connections that programs of `user`, or of root, made (root can act as any user
/// anyway), and refuses every other: another user's, and one whose maker `lookup` cannot tell
/// (the lookup failed, or no program holds the other end any more: its owner would read as root).
/// A refused connection is recorded (at most ten records a second), naming the peer, its request
/// when one had arrived, and why; one whose maker cannot be told and that sent no request (a port
/// probe) is not. The record names another user by uid alone: a refusal costs no lookup in the
/// user database, however many other users' connections arrive.
http::ConnectionAdmission own_user_only(uid_t user, OwnerLookup lookup);

/// How the agent tells who made each connection: the way chosen at start.
struct PeerCheck {
    /// Asks the chosen source; where none can tell, fails every time with why.
    OwnerLookup lookup;
    /// What the start says: at WARN when the best source failed and a later one is used; at ERROR
    /// (and on standard error) when none can tell, so that every request will be refused.
    std::optional<std::string> warning;
    std::optional<std::string> error;
};

/// Tries each source, best first, on a loopback connection of this process's own, and chooses the
/// first that names the agent's effective user as the owner of its end. Never fails: the reasons
/// of the sources that could not are in the warning or the error.
PeerCheck choose_peer_check(std::vector<platform::SocketOwnerSource> sources);

/// `own_user_only` for the agent's effective user with the system's answer, where the system can
/// tell (Linux): checked at start (`choose_peer_check`), with the records that says. None where it
/// cannot (macOS), and every connection is served there.
std::optional<http::ConnectionAdmission> local_peer_admission();

} // namespace ostrel::agent
