/*
 * Tests bind_failure's parsing, decisions and texts against tables of raw responses and against
 * live loopback peers. Response parsing, the own-agent decision, port_owner_text and
 * bind_failure_text are checked case by case, with SCOPED_TRACE naming each case in a failure.
 * probe_health_check runs against Peer, a one-connection loopback listener whose serving function
 * runs on its own thread and watches a shared stop flag. SIGPIPE is ignored once during static
 * initialisation, and each probe test asserts that before it runs.
 */
#include "agent/bind_failure.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::agent {
namespace {

using namespace std::chrono_literals;

// Builds a 200 JSON answer framed by an exact Content-Length, with any extra header lines placed
// before it.
std::string answer(std::string_view body, std::string_view extra_headers = "") {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}"
                       "Content-Length: {}\r\n\r\n{}",
                       extra_headers, body.size(), body);
}

// A health-check body as an ostrel sends it; its version, 2.4.1, is what the passing cases expect.
constexpr std::string_view ours =
    R"({"healthy":true,"currentVersion":"2.4.1","autostartEnabled":false})";

TEST(PortOwner, RecognisesOnlyAnOstrelHealthCheckAnswer) {
    struct Case {
        const char* name;
        std::string response;
        std::optional<std::string> version;
    };
    // Each case pairs a raw response with the version expected, nothing meaning it is not an
    // ostrel's answer; "body cut short" drops five bytes, so Content-Length exceeds what arrived.
    const Case cases[] = {
        {"ours", answer(ours), "2.4.1"},
        {"unhealthy agent",
         answer(R"({"healthy":false,"currentVersion":"0.0.0","autostartEnabled":true})"), "0.0.0"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n" + std::string(ours), "2.4.1"},
        {"framed by the close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + std::string(ours),
         "2.4.1"},
        {"bytes after the declared length", answer(ours) + "trailing junk", "2.4.1"},
        {"pre-release version",
         answer(R"({"healthy":true,"currentVersion":"1.2.3-rc.1+b7","autostartEnabled":true})"),
         "1.2.3-rc.1+b7"},
        {"nothing", "", std::nullopt},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", std::nullopt},
        {"2000", "HTTP/1.1 2000 OK\r\n\r\n" + std::string(ours), std::nullopt},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 70\r\n", std::nullopt},
        {"body cut short", answer(ours).substr(0, answer(ours).size() - 5), std::nullopt},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n" + std::string(ours),
         std::nullopt},
        {"chunked", answer(ours, "Transfer-Encoding: chunked\r\n"), std::nullopt},
        {"some other JSON", answer(R"({"status":"ok"})"), std::nullopt},
        {"array", answer("[1,2]"), std::nullopt},
        {"version of the wrong type",
         answer(R"({"healthy":true,"currentVersion":9,"autostartEnabled":true})"), std::nullopt},
        {"flag of the wrong type",
         answer(R"({"healthy":"yes","currentVersion":"1","autostartEnabled":true})"), std::nullopt},
        // The version goes into the log: nothing that could forge or flood a line.
        {"control characters in the version",
         answer(
             R"({"healthy":true,"currentVersion":"1\n[x][app][ERROR] forged","autostartEnabled":true})"),
         std::nullopt},
        {"NUL in the version",
         answer(R"({"healthy":true,"currentVersion":"1\u0000","autostartEnabled":true})"),
         std::nullopt},
        {"huge version",
         answer(fmt::format(R"({{"healthy":true,"currentVersion":"{}","autostartEnabled":true}})",
                            std::string(65, '9'))),
         std::nullopt},
        {"empty version", answer(R"({"healthy":true,"currentVersion":"","autostartEnabled":true})"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(health_check_version(c.response), c.version);
    }
}

// Only an ostrel that the system says is this user's own ends a start without failing.
TEST(PortOwner, OwnAgentIsOneThatAnswersAndIsThisUsers) {
    struct Case {
        const char* what;
        std::optional<std::string> response;
        std::optional<PortHolder> holder;
        std::optional<std::string> version;
    };
    // Holders read PortHolder{holder, user}: {7, 7} is a program of this user, {8, 7} one of
    // another user.
    const Case cases[] = {
        {"this user's ostrel", answer(ours), PortHolder{7, 7}, "2.4.1"},
        {"another user's ostrel", answer(ours), PortHolder{8, 7}, std::nullopt},
        {"whose, the system does not tell", answer(ours), std::nullopt, std::nullopt},
        {"this user's other program", std::string("HTTP/1.1 200 OK\r\n\r\nhi"), PortHolder{7, 7},
         std::nullopt},
        {"no listener", std::nullopt, PortHolder{7, 7}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(own_agent_version(c.response, c.holder), c.version);
    }
}

TEST(PortOwner, TextNamesThePortAndWhatHoldsIt) {
    // Both describe running user 4242; only `theirs` is held by another user, 4243.
    const PortHolder mine{4242, 4242};
    const PortHolder theirs{4243, 4242};
    // Content-Length 29 is the length of "403 Forbidden (/health-check)", so the body matches
    // refused_by_an_ostrel exactly.
    const std::string refusal =
        "HTTP/1.1 403 Forbidden\r\nServer: Ostrel\r\nContent-Length: 29\r\nConnection: close\r\n"
        "\r\n403 Forbidden (/health-check)";
    struct Case {
        const char* what;
        std::optional<std::string> response;
        std::optional<PortHolder> holder;
        std::string text;
    };
    // The shared middle and end of the other-user text, placed around the holder's name or "that
    // user".
    const std::string another_user =
        ": only one user's agent can serve the port at a time, and pages call this port. Yours "
        "can serve once theirs has stopped: start ostrel again then (it also starts at your next "
        "login). Theirs stops when ";
    const std::string ends =
        " calls /shutdown from their own session, or logs out where the desktop ends a "
        "session's programs at logout";
    // An empty response stands for a peer that accepted the connection but sent nothing, unlike
    // nothing at all, which means no connection.
    const Case cases[] = {
        {"an ostrel of this user", answer(ours), mine,
         "ostrel (version 2.4.1) is already running for this user, uid 4242, on port 42950 of "
         "127.0.0.1: it goes on serving, and this start ends. To start it afresh (say after an "
         "upgrade), stop it first: curl http://127.0.0.1:42950/shutdown"},
        // Another port would hide this user's agent from pages, and /shutdown would stop the
        // other user's: neither is suggested.
        {"an ostrel of another user that answers", answer(ours), theirs,
         "Port 42950 on 127.0.0.1 is taken by an ostrel that is already running (version 2.4.1) "
         "for another user, uid 4243" +
             another_user + "uid 4243" + ends},
        {"an ostrel of another user that refuses", refusal, theirs,
         "Port 42950 on 127.0.0.1 is taken by an ostrel that is already running for another "
         "user, uid 4243" +
             another_user + "uid 4243" + ends},
        {"an ostrel that refuses, whose user is not told", refusal, std::nullopt,
         "Port 42950 on 127.0.0.1 is taken by an ostrel that is already running for another "
         "user" +
             another_user + "that user" + ends},
        {"an ostrel whose user is not told", answer(ours), std::nullopt,
         "Port 42950 on 127.0.0.1 is taken by an ostrel that is already running (version 2.4.1): "
         "if it is yours, it serves already (to start it afresh, stop it first: curl "
         "http://127.0.0.1:42950/shutdown); if it is another user's, only one user's agent can "
         "serve the port at a time: start ostrel again once theirs has stopped"},
        {"another program", std::string(), theirs,
         "Port 42950 on 127.0.0.1 is taken by another program, run by uid 4243 (no ostrel "
         "answers /health-check there); choose another server_port"},
        {"another program, whose user is not told", std::string("HTTP/1.1 200 OK\r\n\r\nhello"),
         std::nullopt,
         "Port 42950 on 127.0.0.1 is taken by another program (no ostrel answers /health-check "
         "there); choose another server_port"},
        {"another 403", std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno"),
         std::nullopt,
         "Port 42950 on 127.0.0.1 is taken by another program (no ostrel answers /health-check "
         "there); choose another server_port"},
        {"no listener", std::nullopt, std::nullopt,
         "Port 42950 on 127.0.0.1 is taken, but no program accepts connections there: an "
         "outgoing connection may have been given it as its local port (see \"Port taken\" in "
         "the README to reserve it); try again once that connection has closed, or choose "
         "another server_port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Names as the system's user database has them ("uid N" where it has none).
        const std::string text = port_owner_text("127.0.0.1", 42950, c.response, c.holder);
        // Collapses any "name (uid N)" to "uid N", so the expected texts hold whether or not the
        // machine's user database has names for uids 4242 and 4243.
        EXPECT_EQ(c.text, std::regex_replace(text, std::regex(R"([^ ,]+ \((uid [0-9]+)\))"), "$1"));
    }
}

// A loopback listener whose one connection is served by `serve` on a thread of its own. Written
// for Linux and macOS alike: no SOCK_CLOEXEC, and the accept is woken by polling, since shutting a
// listening socket down wakes a blocked accept on Linux only.
class Peer {
public:
    // `serve` is called as serve(connection, stop) with the accepted socket and the stop flag, and
    // must return for the destructor's join to finish.
    template <class Serve>
    explicit Peer(Serve serve) {
        // A failure here only records a test failure; construction goes on.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0 || ::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0)
            ADD_FAILURE() << "cannot make a socket";
        // The zeroed address leaves port 0, so the system picks a free loopback port, which
        // getsockname reads back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        port_ = ntohs(address.sin_port);
        // Polls in 10 ms steps so stop_ is noticed without a blocked accept; the thread serves at
        // most one connection, closes it and returns, and also returns on stop if no one
        // connected.
        thread_ = std::thread([this, serve] {
            while (!stop_) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 10) <= 0)
                    continue;
                const int connection = ::accept(fd_, nullptr, nullptr);
                if (connection >= 0) {
                    serve(connection, stop_);
                    ::close(connection);
                }
                return;
            }
        });
    }
    // Setting stop_ before joining ends the poll loop and any serve loop that watches the flag;
    // the listener is closed only after the thread is done with it.
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the test thread and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads until the blank line that ends the head, or until the peer closes or fails; any body is
// left unread.
std::string read_request(int connection) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

// The agent ignores SIGPIPE from its start; so do these tests, whose peers hang up at will.
const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

TEST(PortOwner, ProbeAsksForTheHealthCheckAndReadsTheAnswer) {
    ASSERT_TRUE(sigpipe_ignored);
    std::string request;
    {
        Peer peer([&request](int connection, const std::atomic<bool>&) {
            request = read_request(connection);
            const std::string reply = answer(ours);
            EXPECT_EQ(::send(connection, reply.data(), reply.size(), 0),
                      static_cast<ssize_t>(reply.size()));
        });
        const auto response = probe_health_check("127.0.0.1", peer.port(), 5s);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(health_check_version(*response), "2.4.1");
        EXPECT_TRUE(request.starts_with("GET /health-check HTTP/1.1\r\n")) << request;
        // The Host header must carry the address and the peer's own port.
        EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
                  std::string::npos)
            << request;
    }
}

TEST(PortOwner, ProbeGivesUpOnPeersThatNeverFinish) {
    ASSERT_TRUE(sigpipe_ignored);
    struct Case {
        const char* name;
        std::function<void(int, const std::atomic<bool>&)> serve;
        std::size_t at_most;
    };
    // at_most bounds what the probe may keep: nothing from a silent peer, 64 KiB from one that
    // never stops, and from a drip of one byte per 20 ms, which sends about 15 bytes in 300 ms,
    // well under 1000.
    const Case cases[] = {
        {"silent",
         [](int, const std::atomic<bool>& stop) {
             while (!stop)
                 std::this_thread::sleep_for(10ms);
         },
         0},
        {"endless",
         [](int connection, const std::atomic<bool>& stop) {
             const std::string chunk(4096, 'x');
             // Sends until stop is set or send fails, as it does once the probe has closed its
             // end.
             while (!stop && ::send(connection, chunk.data(), chunk.size(), 0) > 0) {
             }
         },
         64 * 1024},
        {"slow drip",
         [](int connection, const std::atomic<bool>& stop) {
             while (!stop && ::send(connection, "H", 1, 0) == 1)
                 std::this_thread::sleep_for(20ms);
         },
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Destroying the peer at the end of each pass sets stop, so its serving loop ends and its
        // thread joins.
        Peer peer(c.serve);
        const auto started = std::chrono::steady_clock::now();
        const auto response = probe_health_check("127.0.0.1", peer.port(), 300ms);
        // Bounded by the limit, not by the peer (generous for a loaded sanitizer build).
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_TRUE(response.has_value());
        EXPECT_LE(response->size(), c.at_most);
        // None of these replies is a complete health-check answer.
        EXPECT_EQ(health_check_version(*response), std::nullopt);
    }
}

TEST(PortOwner, ProbeFindsNothingWhereNothingListens) {
    std::uint16_t port = 0;
    {
        // Destroyed at once: its thread returns on stop without accepting and the listener is
        // closed, leaving a port with nothing listening on it.
        Peer closed([](int, const std::atomic<bool>&) {});
        port = closed.port();
    }
    // A refused connection gives nothing, as does an address that getaddrinfo cannot read as a
    // number.
    EXPECT_EQ(probe_health_check("127.0.0.1", port, 1s), std::nullopt);
    EXPECT_EQ(probe_health_check("not an address", 80, 1s), std::nullopt);
}

using Kind = http::LaunchError::Kind;

http::LaunchError failure(Kind kind, int os_error, std::uint16_t port) {
    const std::string text = kind == Kind::bind       ? "binding failed: " + os_error_text(os_error)
                             : kind == Kind::settings ? "failed to extract configuration"
                                                      : "shutdown failed";
    return {kind, text,
            http::ListenEndpoint{"127.0.0.1", boost::asio::ip::make_address("127.0.0.1"), port},
            os_error};
}

TEST(BindFailure, NamesAddressAndPortAndWhatToDo) {
    struct Case {
        http::LaunchError failure;
        std::optional<std::string> text;
    };
    // 1023 and 1024 sit on either side of first_unprivileged_port, so the same EACCES yields two
    // different texts.
    const Case cases[] = {
        {failure(Kind::bind, EACCES, 1023),
         "Port 1023 on 127.0.0.1 is a privileged port (below 1024), on which only the "
         "administrator may listen; choose a server_port of 1024 or above (the default is "
         "42950)"},
        {failure(Kind::bind, EACCES, 1024),
         "The system does not let this user listen on port 1024 on 127.0.0.1; choose another "
         "server_port"},
        {failure(Kind::bind, EADDRNOTAVAIL, 9000),
         "127.0.0.1 is not an address of this machine, so the agent cannot listen there (port "
         "9000); set the HTTP layer's address (OSTREL_HTTP_ADDRESS, or address in Http.toml) to "
         "one of its addresses, or leave it out to listen on 127.0.0.1"},
        {failure(Kind::bind, ENOBUFS, 9000),
         "Cannot listen on port 9000 on 127.0.0.1: " + os_error_text(ENOBUFS)},
        // A taken port has a line of its own; other failures are no bind failures, whatever
        // error number they carry.
        {failure(Kind::bind, EADDRINUSE, 9000), std::nullopt},
        {failure(Kind::settings, EACCES, 9000), std::nullopt},
        {failure(Kind::shutdown, EACCES, 9000), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.text);
        EXPECT_EQ(c.text, bind_failure_text(c.failure));
    }
}

} // namespace
} // namespace ostrel::agent
