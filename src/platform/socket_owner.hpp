#pragma once

#include <chrono>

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

/// Whether this system can tell a socket's owner: true on Linux, false on macOS (whose only
/// unprivileged answer about a peer is for Unix-domain sockets).
bool can_tell_socket_owners();

/// Opens, once, what the lookups below use (Linux: one netlink socket, kept for the life of the
/// process), so that no lookup needs a descriptor of its own when connections have taken them
/// all. Call it at start-up; a lookup opens it itself if this could not.
void open_socket_owner_channel();

/// The owner of the TCP socket on this machine bound to `local` and connected to `remote` (for a
/// listening socket: `remote` with an unspecified address and port 0, which finds the listener
/// that a connection to `local` would reach). IPv4-mapped IPv6 addresses are asked for as IPv4.
/// Waits for the answer at most `limit`. Fails with the reason: no such socket, the system cannot
/// tell, no answer in time.
Result<SocketOwner> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& remote,
                                     std::chrono::milliseconds limit);

} // namespace ostrel::platform
