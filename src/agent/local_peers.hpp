#pragma once

#include <chrono>
#include <functional>
#include <optional>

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

/// `own_user_only` for the agent's effective user with the system's answer, where the system can
/// tell (Linux); none where it cannot (macOS), and every connection is served there.
std::optional<http::ConnectionAdmission> local_peer_admission();

} // namespace ostrel::agent
