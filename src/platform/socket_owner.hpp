#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

#include <sys/types.h>

// Which local user holds a TCP socket of this machine, as the system tells any user without
// privileges. The agent asks it about the other end of a loopback connection.

namespace ostrel::platform {

struct SocketOwner {
    uid_t user = 0;
    /// Whether a program still holds the socket. One that every program has closed (or that only
    /// lingers, as in TIME_WAIT) names no program, and the system may report uid 0 for it.
    bool held = false;
};

/// The owner of the TCP socket on this machine bound to `local` and connected to `remote` (for a
/// listening socket: `remote` with an unspecified address and port 0, which finds the listener
/// that a connection to `local` would reach). IPv4-mapped IPv6 addresses are asked for as IPv4.
/// Waits for the answer at most `limit`. Fails with the reason: no such socket, the system cannot
/// tell, no answer in time. The first lookup opens what the later ones use (Linux: one netlink
/// socket, kept for the life of the process): once one has been made, no lookup needs a
/// descriptor of its own when connections have taken them all.
Result<SocketOwner> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& remote,
                                     std::chrono::milliseconds limit);

/// A lookup as `tcp_socket_owner` makes it: the owner of the TCP socket bound to `local` and
/// connected to `remote`, waiting at most the limit.
using SocketOwnerLookup = std::function<Result<SocketOwner>(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
    std::chrono::milliseconds limit)>;

/// One way of this system's to tell a TCP socket's owner without privileges.
struct SocketOwnerSource {
    /// What it asks, for records: "the kernel's socket diagnostics (NETLINK_SOCK_DIAG)".
    std::string name;
    SocketOwnerLookup lookup;
};

/// The ways this system tells socket owners, best first. Linux: the kernel's socket diagnostics
/// (`tcp_socket_owner`), then its socket tables /proc/net/tcp and /proc/net/tcp6, which any user
/// may read where a container or a restricted service denies the first (each keeps what it opened
/// after its first lookup, as `tcp_socket_owner` does). macOS: none: its only unprivileged answer
/// about a peer is for Unix-domain sockets.
std::vector<SocketOwnerSource> socket_owner_sources();

} // namespace ostrel::platform
