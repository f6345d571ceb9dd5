/*
 * Turns a failed listen of the HTTP layer into one line for the operator, and for a taken port
 * finds out what holds it. explain_bind_failure is the entry point. Errors other than EADDRINUSE
 * go to bind_failure_text, which picks a text by errno and port. A taken port is probed with
 * probe_health_check, whose raw reply health_check_version checks through body_of and a JSON
 * parse, while port_holder asks the system for the listener's user. own_agent_version joins those
 * two answers to decide whether this start ends quietly, and port_owner_text words every other
 * outcome. connect_before and wait_for share one steady-clock deadline, so the whole probe is
 * bounded by its limit.
 */
#include "agent/bind_failure.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agent/config.hpp"
#include "agent/local_peers.hpp"
#include "base/text.hpp"
#include "base/users.hpp"
#include "platform/socket_owner.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for any health-check answer; more means something else is talking.
constexpr std::size_t response_limit = 64 * 1024;
// Caps the version that reaches the log: a version of 65 characters is refused.
constexpr std::size_t version_limit = 64;

// Accepts only letters, digits and . - + _ ~, so "1.2.3-rc.1+b7" passes while a version holding a
// newline, a NUL or a space does not; taking the byte as unsigned char keeps isalnum defined for
// bytes above 127.
bool is_plain_version(std::string_view version) {
    return !version.empty() && version.size() <= version_limit &&
           std::all_of(version.begin(), version.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '_' || c == '~';
           });
}

// The body of a complete answer of status `status` ("200") framed by Content-Length or by the
// end of the connection.
std::optional<std::string_view> body_of(std::string_view response, std::string_view status) {
    // A response without the blank line that ends the head is cut short or not HTTP, whatever
    // follows.
    const std::size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        return std::nullopt;
    const std::string_view head = response.substr(0, head_end);
    std::string_view body = response.substr(head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // Checks the status line byte by byte: in "HTTP/1.1 200 OK" index 7 holds '1', index 8 a space
    // and indices 9 to 11 the code; "HTTP/1.1 200", with no reason phrase, is the shortest form at
    // twelve bytes.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") ||
        (status_line[7] != '1' && status_line[7] != '0') || status_line[8] != ' ' ||
        status_line.substr(9, 3) != status)
        return std::nullopt;
    // A reason phrase must be set off by a space, so "HTTP/1.1 2000 OK", whose first three code
    // digits match, is refused because index 12 holds '0'.
    if (status_line.size() > 12 && status_line[12] != ' ')
        return std::nullopt;

    // Walks the header lines after the status line; the last one has no CRLF after it, and substr
    // clamps the length npos - start to the rest of the head.
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        // Lines without a colon are skipped rather than refused.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1), " \t");
        if (equals_ignoring_ascii_case(name, "Transfer-Encoding"))
            return std::nullopt; // the agent never sends a chunked answer
        if (equals_ignoring_ascii_case(name, "Content-Length")) {
            std::size_t length = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            // The value must be all digits and no longer than what arrived, so "1x" or a length
            // beyond the received body means a bad or cut-short answer; a longer body is cut to
            // the declared length, dropping any trailing bytes.
            if (error != std::errc{} || end != value.data() + value.size() || length > body.size())
                return std::nullopt;
            body = body.substr(0, length);
        }
    }
    // Without Content-Length the body is every byte up to the close, as HTTP/1.0 and "Connection:
    // close" answers allow; a repeated Content-Length is checked against the body the previous one
    // left and narrows it again.
    return body;
}

// A non-blocking socket connected to address:port within `deadline`, or -1.
int connect_before(const std::string& address, std::uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only: no name lookup can block past the deadline, and a name such as
    // "not an address" fails here.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    // Only the first address getaddrinfo returns is tried.
    const int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    int result = -1;
    // Close-on-exec keeps the socket out of child processes; non-blocking mode makes connect
    // return EINPROGRESS, so the wait below can keep to the deadline.
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
        result = ::connect(fd, found->ai_addr, found->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd watch{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            // The connection counts as made only if poll reports it writable within the time left
            // and SO_ERROR is zero; a refused connection shows up as a non-zero SO_ERROR, and a
            // deadline already past gives up at once.
            if (left.count() > 0 && ::poll(&watch, 1, static_cast<int>(left.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
                result = 0;
        }
    }
    ::freeaddrinfo(found);
    // On any failure a socket that was made is closed and -1 returned; a failed socket() is
    // already -1, and a connect that completed at once (result 0) keeps its socket.
    if (result != 0 && fd >= 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    // Recomputes the time left on every pass, so a poll interrupted by a signal resumes with the
    // remainder, not the full wait; poll also reports a hang-up or error as ready, leaving the
    // following send or recv to show it.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watch{fd, events, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// The agent's /shutdown at `address`:`port`, for a command the user can paste.
std::string shutdown_url(const std::string& address, std::uint16_t port) {
    const bool bracket = address.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}/shutdown", bracket ? "[" : "", address, bracket ? "]" : "",
                       port);
}

} // namespace

std::optional<std::string> health_check_version(std::string_view response) {
    const auto body = body_of(response, "200");
    if (!body)
        return std::nullopt;
    boost::system::error_code ec;
    // Parses with an error code instead of exceptions: malformed JSON, including a body cut off by
    // Content-Length, yields nothing.
    const boost::json::value value = boost::json::parse(*body, ec);
    if (ec || !value.is_object())
        return std::nullopt;
    const boost::json::object& answer = value.get_object();
    const auto* healthy = answer.if_contains("healthy");
    const auto* version = answer.if_contains("currentVersion");
    const auto* autostart = answer.if_contains("autostartEnabled");
    // "healthy" must be a boolean but its value is not looked at, so an agent that reports itself
    // unhealthy still yields its version.
    if (healthy == nullptr || !healthy->is_bool() || autostart == nullptr ||
        !autostart->is_bool() || version == nullptr || !version->is_string())
        return std::nullopt;
    const std::string_view text = version->get_string();
    if (!is_plain_version(text))
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> probe_health_check(const std::string& address, std::uint16_t port,
                                              std::chrono::milliseconds limit) {
    // One deadline covers connecting, sending and receiving, so a peer that is slow at every stage
    // still cannot stretch the call past about `limit`.
    const auto deadline = Clock::now() + limit;
    const int fd = connect_before(address, port, deadline);
    if (fd < 0)
        return std::nullopt;

    // The Host header brackets IPv6 addresses the same way shutdown_url does.
    const std::string host = address.find(':') == std::string::npos
                                 ? fmt::format("{}:{}", address, port)
                                 : fmt::format("[{}]:{}", address, port);
    const std::string request =
        fmt::format("GET /health-check HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host);
    std::size_t sent = 0;
    // Sends until the whole request is out; EAGAIN, EWOULDBLOCK and EINTR retry after the next
    // wait, while any other error or a lapsed deadline stops sending.
    while (sent < request.size() && wait_for(fd, POLLOUT, deadline)) {
        // A peer that is gone gives EPIPE: the agent ignores SIGPIPE from its start.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, 0);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }

    std::string response;
    char buffer[4096];
    // Reads only once the full request went out. A peer that sends nothing leaves an empty string
    // rather than nothing: a connection was made, which port_owner_text treats as another program
    // rather than an outgoing connection.
    while (sent == request.size() && response.size() < response_limit &&
           wait_for(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            break;
        }
        // The append is clipped at response_limit, so a peer streaming 4 KiB chunks leaves at most
        // 64 KiB, and the size check above then ends the loop.
        response.append(buffer,
                        std::min(static_cast<std::size_t>(n), response_limit - response.size()));
    }
    ::close(fd);
    // A lapsed deadline or a read error is not told apart from a close: whatever arrived is
    // returned.
    return response;
}

bool refused_by_an_ostrel(std::string_view response) {
    // Must be a 403 whose whole body, after Content-Length framing, is exactly this text; a 403
    // with any other body counts as another program.
    return body_of(response, "403") == "403 Forbidden (/health-check)";
}

std::optional<std::string> own_agent_version(const std::optional<std::string>& response,
                                             const std::optional<PortHolder>& holder) {
    // Only a holder equal to the running user makes the ostrel this user's own; with no holder the
    // system did not say, and nothing comes back even for a valid answer.
    if (!response || !holder || holder->holder != holder->user)
        return std::nullopt;
    return health_check_version(*response);
}

std::string already_running_text(const std::string& address, std::uint16_t port,
                                 std::string_view version, uid_t user) {
    return fmt::format("ostrel (version {}) is already running for this user, {}, on port {} of "
                       "{}: it goes on serving, and this start ends. To start it afresh (say "
                       "after an upgrade), stop it first: curl {}",
                       version, users::describe(user), port, address, shutdown_url(address, port));
}

std::string port_owner_text(const std::string& address, std::uint16_t port,
                            const std::optional<std::string>& response,
                            const std::optional<PortHolder>& holder) {
    // Nothing took the connection: no listener holds the port, a connection does. The system
    // gives outgoing connections local ports from a range (Linux: 32768-60999) that can hold
    // the agent's; reserving the port keeps them off it.
    if (!response)
        return fmt::format("Port {} on {} is taken, but no program accepts connections there: "
                           "an outgoing connection may have been given it as its local port (see "
                           "\"Port taken\" in the README to reserve it); try again once that "
                           "connection has closed, or choose another server_port",
                           port, address);
    const std::optional<std::string> version = health_check_version(*response);
    // Refusal is looked for only when no version came back, so a 200 answer takes precedence.
    const bool refused = !version && refused_by_an_ostrel(*response);
    // With no holder `others` is false, so a version alone falls through to the text for either
    // user below.
    const bool others = holder && holder->holder != holder->user;
    const std::string running = version ? fmt::format(" (version {})", *version) : "";
    // Pages call the one port: another server_port would only hide this user's agent from
    // them. /shutdown would stop the other user's agent (were it served at all): never suggested.
    if (refused || (version && others)) {
        // With the holder known the user is named twice, in the opening and as the one who must
        // stop it; without it the opening names no one and the end says "that user".
        const std::string them = holder ? users::describe(holder->holder) : "that user";
        return fmt::format("Port {} on {} is taken by an ostrel that is already running{} for "
                           "another user{}: only one user's agent can serve the port at a time, "
                           "and pages call this port. Yours can serve once theirs has stopped: "
                           "start ostrel again then (it also starts at your next login). Theirs "
                           "stops when {} calls /shutdown from their own session, or logs out "
                           "where the desktop ends a session's programs at logout",
                           port, address, running,
                           holder ? ", " + users::describe(holder->holder) : std::string(), them);
    }
    // The user's own: the start ends without failing (`already_running_text`).
    if (version && holder)
        return already_running_text(address, port, *version, holder->user);
    // A version but no holder: the system did not say whose it is, so the text covers both cases,
    // including the /shutdown command for the user's own.
    if (version)
        return fmt::format("Port {} on {} is taken by an ostrel that is already running{}: if it "
                           "is yours, it serves already (to start it afresh, stop it first: curl "
                           "{}); if it is another user's, only one user's agent can serve the "
                           "port at a time: start ostrel again once theirs has stopped",
                           port, address, running, shutdown_url(address, port));
    // Empty replies, bytes that are not HTTP and other 403s all land here; the holder's user is
    // added when known.
    return fmt::format("Port {} on {} is taken by another program{} (no ostrel answers "
                       "/health-check there); choose another server_port",
                       port, address,
                       holder ? ", run by " + users::describe(holder->holder) : std::string());
}

namespace {

// Below this port only the administrator may listen, on Linux (unless the system was told
// otherwise) and on the BSDs.
constexpr std::uint16_t first_unprivileged_port = 1024;

} // namespace

// EADDRINUSE is left to port_owner_text, which needs a probe; here only errno and port choose the
// text.
std::optional<std::string> bind_failure_text(const http::LaunchError& failure) {
    if (failure.kind != http::LaunchError::Kind::bind || !failure.endpoint ||
        failure.os_error == EADDRINUSE)
        return std::nullopt;
    const std::string& address = failure.endpoint->address;
    const std::uint16_t port = failure.endpoint->port;
    // EACCES below 1024 is read as the privileged-port rule, and the default suggested is that of
    // a default-constructed Config; at 1024 and above the same errno gets the general text.
    if (failure.os_error == EACCES && port < first_unprivileged_port)
        return fmt::format("Port {} on {} is a privileged port (below {}), on which only the "
                           "administrator may listen; choose a server_port of {} or above (the "
                           "default is {})",
                           port, address, first_unprivileged_port, first_unprivileged_port,
                           Config{}.server_port);
    if (failure.os_error == EACCES)
        return fmt::format("The system does not let this user listen on port {} on {}; choose "
                           "another server_port",
                           port, address);
    if (failure.os_error == EADDRNOTAVAIL)
        return fmt::format("{} is not an address of this machine, so the agent cannot listen "
                           "there (port {}); set the HTTP layer's address (OSTREL_HTTP_ADDRESS, or "
                           "address in Http.toml) to one of its addresses, or leave it out to "
                           "listen on 127.0.0.1",
                           address, port);
    // Any other errno falls back to the system's own message, still naming the address and port.
    return fmt::format("Cannot listen on port {} on {}: {}", port, address,
                       os_error_text(failure.os_error));
}

namespace {

// How long the agent waits for a health-check answer from whatever holds its port.
constexpr auto port_probe_limit = std::chrono::seconds(1);

// The user whose program listens where the agent wanted to, where the system tells it.
std::optional<PortHolder> port_holder(const boost::asio::ip::address& ip, std::uint16_t port) {
    // The listener that a connection to the address would reach.
    const boost::asio::ip::tcp::endpoint listening(ip, port);
    // A wildcard address of the same family, with port 0, is handed to tcp_socket_owner along with
    // the listening endpoint.
    const boost::asio::ip::tcp::endpoint anyone(
        ip.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4())
                   : boost::asio::ip::address(boost::asio::ip::address_v6()),
        0);
    const auto owner = platform::tcp_socket_owner(listening, anyone, owner_lookup_limit);
    // Nothing when the lookup gives no answer or says the endpoint is not held; the holder comes
    // from the system and the user from this process's effective uid.
    if (!owner || !owner->held)
        return std::nullopt;
    return PortHolder{owner->user, ::geteuid()};
}

} // namespace

std::optional<BindFailure> explain_bind_failure(const http::LaunchError& failure) {
    if (failure.kind != http::LaunchError::Kind::bind || !failure.endpoint)
        return std::nullopt;
    // Here the kind is bind, the endpoint is present and the errno is not EADDRINUSE, so
    // bind_failure_text always returns a line and the dereference holds.
    if (failure.os_error != EADDRINUSE)
        return BindFailure{false, *bind_failure_text(failure)};
    const http::ListenEndpoint& endpoint = *failure.endpoint;
    // The probe runs first and may block for up to a second; the system lookup follows whatever
    // the probe found.
    const auto answer = probe_health_check(endpoint.address, endpoint.port, port_probe_limit);
    const auto holder = port_holder(endpoint.ip, endpoint.port);
    // Only this user's answering ostrel sets own_agent_serves; its text is already_running_text
    // for that user.
    if (const auto version = own_agent_version(answer, holder))
        return BindFailure{
            true, already_running_text(endpoint.address, endpoint.port, *version, holder->user)};
    return BindFailure{false, port_owner_text(endpoint.address, endpoint.port, answer, holder)};
}

} // namespace ostrel::agent
