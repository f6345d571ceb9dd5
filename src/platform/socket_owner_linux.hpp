#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "platform/socket_owner.hpp"

// The kernel's socket diagnostics (NETLINK_SOCK_DIAG), as far as `tcp_socket_owner` needs them:
// the request for one TCP socket by its addresses, and the reading of the answer.

namespace ostrel::platform::sock_diag {

/// The request for the TCP socket bound to `local` and connected to `remote` (both of the same
/// family once IPv4-mapped addresses are unmapped), numbered `sequence`: a netlink header and an
/// inet_diag_req_v2 asking for every state. Fails when the two addresses are of different kinds.
Result<std::string> request(const boost::asio::ip::tcp::endpoint& local,
                            const boost::asio::ip::tcp::endpoint& remote, std::uint32_t sequence);

/// Reads the kernel's answer to request `sequence` from the bytes received, which may be
/// anything: messages of other numbers are skipped; an error message gives its error ("no such
/// connection" for ENOENT); a socket message gives its uid, held when its inode is not 0. Fails
/// for anything cut short or malformed.
Result<SocketOwner> read_answer(std::span<const std::byte> bytes, std::uint32_t sequence);

/// Whether the bytes received hold a message of request `sequence`, well formed up to it: a
/// lookup passes over anything else, such as a late answer to an earlier request that gave up.
bool answers(std::span<const std::byte> bytes, std::uint32_t sequence);

} // namespace ostrel::platform::sock_diag
