#include "platform/socket_owner.hpp"

namespace ostrel::platform {

// By Apple's manual pages, macOS tells a peer's user without privileges only on Unix-domain
// sockets (getpeereid(3), LOCAL_PEERCRED); the agent listens on TCP, so every connection is served
// there. Not run on a Mac: compiled in the macOS lane.
bool can_tell_socket_owners() {
    return false;
}

Result<SocketOwner> tcp_socket_owner(const boost::asio::ip::tcp::endpoint&,
                                     const boost::asio::ip::tcp::endpoint&,
                                     std::chrono::milliseconds) {
    return Error{"this system does not tell who holds a TCP socket"};
}

} // namespace ostrel::platform
