#include "agent/local_peers.hpp"

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent/log_output.hpp"
#include "base/log.hpp"
#include "base/log_rate_limit.hpp"
#include "base/users.hpp"

#include <unistd.h>

namespace ostrel::agent {
namespace {

namespace ip = boost::asio::ip;

// Another user's program can connect as often as it likes.
log::RateLimit peer_refusals("Refused a connection", 10);

std::string peer_text(const ip::tcp::endpoint& remote) {
    const auto address = remote.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), remote.port())
                           : fmt::format("{}:{}", address.to_string(), remote.port());
}

// What `source` says about `end`, a socket of this process's: none when it names this process's
// user as its holder, else why it cannot serve.
std::optional<std::string> wrong_answer(const platform::SocketOwnerSource& source,
                                        const ip::tcp::endpoint& end,
                                        const ip::tcp::endpoint& other_end) {
    const Result<platform::SocketOwner> owner = source.lookup(end, other_end, owner_lookup_limit);
    if (!owner)
        return owner.error().text;
    if (!owner->held)
        return std::string("it says that no program holds a connection of the agent's own");
    if (owner->user != ::geteuid())
        return fmt::format("it names uid {} as the holder of a connection of the agent's own, "
                           "whose uid is {}",
                           owner->user, ::geteuid());
    return std::nullopt;
}

} // namespace

http::ConnectionAdmission own_user_only(uid_t user, OwnerLookup lookup) {
    // Named once, at start: refusals look nobody up.
    const auto agent_user = std::make_shared<const std::string>(users::describe(user));
    return [user, lookup = std::move(lookup), agent_user](
               const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) -> http::Admission {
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

PeerCheck choose_peer_check(std::vector<platform::SocketOwnerSource> sources) {
    // A connection of this process's own, both ends here: a source must name this user for it.
    boost::asio::io_context context;
    boost::system::error_code error;
    ip::tcp::acceptor listener(context);
    ip::tcp::socket client(context);
    const ip::tcp::endpoint loopback(ip::address_v4::loopback(), 0);
    listener.open(loopback.protocol(), error);
    if (!error)
        listener.bind(loopback, error);
    if (!error)
        listener.listen(1, error);
    ip::tcp::endpoint end;
    ip::tcp::endpoint other_end;
    if (!error)
        other_end = listener.local_endpoint(error);
    if (!error)
        client.connect(other_end, error);
    if (!error)
        end = client.local_endpoint(error);

    std::string failures; // of the sources tried so far, each with its reason
    for (platform::SocketOwnerSource& source : sources) {
        const std::optional<std::string> failure =
            error ? fmt::format("a loopback connection to try it on could not be made: {}",
                                error.message())
                  : wrong_answer(source, end, other_end);
        if (!failure) {
            PeerCheck check;
            if (!failures.empty())
                check.warning = fmt::format("Telling which user's program made each connection "
                                            "from {}, since {}",
                                            source.name, failures);
            check.lookup = [lookup = std::move(source.lookup)](const ip::tcp::endpoint& local,
                                                               const ip::tcp::endpoint& remote) {
                return lookup(local, remote, owner_lookup_limit);
            };
            return check;
        }
        failures += fmt::format("{}{} cannot tell it ({})", failures.empty() ? "" : "; ",
                                source.name, *failure);
    }
    PeerCheck check;
    check.error = fmt::format("every request will be refused (403 Forbidden): nothing on this "
                              "system tells which user's program made a connection, and the agent "
                              "serves only its own user's programs and root's ({})",
                              failures);
    check.lookup = [](const ip::tcp::endpoint&, const ip::tcp::endpoint&) {
        return Result<platform::SocketOwner>(
            Error{"nothing on this system tells it, as the agent found at start"});
    };
    return check;
}

std::optional<http::ConnectionAdmission> local_peer_admission() {
    std::vector<platform::SocketOwnerSource> sources = platform::socket_owner_sources();
    if (sources.empty())
        return std::nullopt;
    PeerCheck check = choose_peer_check(std::move(sources));
    // The reasons quote system texts: escaped like any outside text.
    if (check.warning)
        log::warn(log::app_target, "{}", log::escaped(*check.warning));
    if (check.error) {
        log::error(log::app_target, "{}", log::escaped(*check.error));
        log_output::error_on_stderr(*check.error);
    }
    return own_user_only(::geteuid(), std::move(check.lookup));
}

} // namespace ostrel::agent
