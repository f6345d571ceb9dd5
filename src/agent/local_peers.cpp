#include "agent/local_peers.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_rate_limit.hpp"
#include "base/users.hpp"

#include <unistd.h>

namespace ostrel::agent {
namespace {

// Another user's program can connect as often as it likes.
log::RateLimit peer_refusals("Refused a connection", 10);

std::string peer_text(const boost::asio::ip::tcp::endpoint& remote) {
    const auto address = remote.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), remote.port())
                           : fmt::format("{}:{}", address.to_string(), remote.port());
}

} // namespace

http::ConnectionAdmission own_user_only(uid_t user, OwnerLookup lookup) {
    // Named once, at start: refusals look nobody up.
    const auto agent_user = std::make_shared<const std::string>(users::describe(user));
    return [user, lookup = std::move(lookup),
            agent_user](const boost::asio::ip::tcp::endpoint& local,
                        const boost::asio::ip::tcp::endpoint& remote) -> http::Admission {
        // The other end of the connection is the peer's socket: bound to `remote`, connected to
        // `local`.
        const Result<platform::SocketOwner> owner = lookup(remote, local);
        if (owner && owner->held && (owner->user == user || owner->user == 0))
            return {};
        // Another user's program is worth a record whether or not its request came in time; a
        // connection nobody can be named for, without a request, is a port probe.
        const bool foreign = owner && owner->held;
        std::string why;
        if (!owner)
            why = "cannot tell which user's program made it (" + owner.error().text + ")";
        else if (!owner->held)
            why = "no program holds its other end any more, so no user can be told";
        else
            why = fmt::format("a program of uid {} made it, and the agent serves only programs of "
                              "its own user, {}, and of root",
                              owner->user, *agent_user);
        return {false, [peer = peer_text(remote), why = std::move(why),
                        foreign](const http::Request* request) {
                    if (request)
                        log::limited(peer_refusals, log::Level::warn, log::app_target,
                                     "Refused a connection from {} ({} {}): {}", peer,
                                     log::escaped(request->method), log::escaped(request->path()),
                                     log::escaped(why));
                    else if (foreign)
                        log::limited(peer_refusals, log::Level::warn, log::app_target,
                                     "Refused a connection from {}: {}", peer, log::escaped(why));
                }};
    };
}

std::optional<http::ConnectionAdmission> local_peer_admission() {
    if (!platform::can_tell_socket_owners())
        return std::nullopt;
    platform::open_socket_owner_channel();
    return own_user_only(::geteuid(), [](const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& remote) {
        return platform::tcp_socket_owner(local, remote, owner_lookup_limit);
    });
}

} // namespace ostrel::agent
