#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "platform/socket_owner.hpp"

// The kernel's socket tables, /proc/net/tcp and /proc/net/tcp6: one line for each TCP socket of
// this network namespace, with its two addresses, its state, its owner's uid and its inode, which
// any user may read. What tells a socket's owner where the kernel's socket diagnostics are denied.

namespace ostrel::platform::socket_table {

/// An endpoint as the tables write it: the address's bytes read as 32-bit words in this machine's
/// order, each as eight upper-case hexadecimal digits, then ":" and the port as four
/// ("0100007F:A5E6" for 127.0.0.1:42470 on a little-endian machine).
std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);

/// The owner of the socket on `line`, one line of a table, when its local and remote address
/// fields are `local` and `remote` as `endpoint_text` writes them; held when its inode is not 0.
/// None for any other socket, for the heading and for a line that is not well formed.
std::optional<SocketOwner> owner_on_line(std::string_view line, std::string_view local,
                                         std::string_view remote);

/// `tcp_socket_owner`'s lookup, answered from the tables: IPv4 sockets from /proc/net/tcp, then as
/// IPv4-mapped addresses from /proc/net/tcp6; IPv6 sockets from /proc/net/tcp6. Reads each table
/// whole (a line at a time) for every lookup, for at most `limit`. Fails with the reason: "no
/// such connection", a table that cannot be read, no answer in time.
Result<SocketOwner> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& remote,
                                     std::chrono::milliseconds limit);

} // namespace ostrel::platform::socket_table
