// The whole request path: bytes a peer sends go through the HTTP layer, the routes and the
// services of a real agent service on a loopback socket, and every answer that comes back must be
// one well-formed HTTP/1.1 response with the origin and security headers. The desktop state file,
// the login item and the opener live in a scratch folder; the opener is a fake.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>

#include "agent/app_handle.hpp"
#include "agent/config.hpp"
#include "agent/login_item.hpp"
#include "agent/server_state.hpp"
#include "agent/service.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "platform/app_context.hpp"
#include "platform/login_launcher.hpp"
#include "platform/runtime.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The agent's service on 127.0.0.1, relaunched whenever an input asked it to shut down.
class Service {
public:
    Service() {
        const fs::path base = ostrel::fuzz::scratch_folder();
        ostrel::fuzz::write_file(base / "opener", "#!/bin/sh\nexit 0\n");
        ostrel::fuzz::write_file(base / "app", "#!/bin/sh\nexit 0\n");
        fs::permissions(base / "opener", fs::perms::owner_all);
        fs::permissions(base / "app", fs::perms::owner_all);
        ostrel::fuzz::write_file(base / "desktop.json",
                                 R"({"authedUserIDs":["u1",""],"executablePath":")" +
                                     (base / "app").string() + R"(","protocol":"torvane-eu"})");
        launch();
    }

    std::uint16_t port() const { return port_; }

    bool stopped() const { return server_->shutdown_handle().triggered(); }

    // After "/shutdown": waits for the old service to end and starts a new one.
    void relaunch_if_stopped() {
        if (!stopped())
            return;
        FUZZ_CHECK(outcome_.wait_for(10s) == std::future_status::ready);
        FUZZ_CHECK(outcome_.get().ok());
        launch();
    }

private:
    void launch() {
        const fs::path base = ostrel::fuzz::scratch_folder();
        auto login_items = std::make_shared<ostrel::agent::LoginItemManager>(
            ostrel::platform::LoginItem{"ostrel-fuzz", (base / "app").string(), {}, false},
            ostrel::platform::make_xdg_autostart_launcher(base / "autostart"));
        ostrel::agent::Config config;
        config.location_base_path = base.string();
        config.server_port = 0;
        ostrel::agent::ServerState state(
            ostrel::agent::AppHandle(std::make_shared<const ostrel::platform::AppContext>(
                                         ostrel::platform::compiled_app_context()),
                                     std::move(login_items), (base / "opener").string()),
            config, ostrel::agent::Locations::resolve(config, base));
        server_ = ostrel::agent::make_service(std::move(state), runtime_,
                                              ostrel::layered::ProcessInputs{base, {}});
        std::promise<std::uint16_t> listening;
        server_->on_listening([&listening](const ostrel::http::Listening& bound) {
            listening.set_value(bound.port);
        });
        outcome_ =
            boost::asio::co_spawn(runtime_.executor(), server_->launch(), boost::asio::use_future);
        port_ = listening.get_future().get();
    }

    ostrel::platform::Runtime runtime_{1};
    std::unique_ptr<ostrel::http::Server> server_;
    std::future<ostrel::Result<void, ostrel::http::LaunchError>> outcome_;
    std::uint16_t port_ = 0;
};

// Sends `input`, closes the sending side and reads everything the service answers until it
// closes the connection.
std::string exchange(std::uint16_t port, std::string_view input) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A signal may interrupt the connect; the connection then completes on its own.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
           errno != EISCONN) {
        if (errno != EINTR && errno != EALREADY) {
            std::fprintf(stderr, "connect to port %u: %s\n", port, std::strerror(errno));
            FUZZ_CHECK(false);
        }
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, 100);
    }
    // Closing with a reset leaves no TIME_WAIT behind, which would use up the ports of a long run.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);

    std::string output;
    std::size_t sent = 0;
    bool sending = true;
    if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        // A service that neither answers nor closes after the peer's end has hung.
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        pollfd watched{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        // libFuzzer's timer signal interrupts waits now and then.
        if (::poll(&watched, 1, 1000) < 0) {
            FUZZ_CHECK(errno == EINTR);
            continue;
        }
        if (sending && (watched.revents & POLLOUT)) {
            const auto n =
                ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || sent == input.size()) {
                // Refused midway means the service closed first.
                ::shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if (watched.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[16384];
            const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return output;
}

std::size_t count_header(std::string_view head, std::string_view line) {
    std::size_t count = 0;
    for (auto at = head.find(line); at != std::string_view::npos; at = head.find(line, at + 1))
        ++count;
    return count;
}

// Every answer: a status line, the headers every answer carries exactly once, a Content-Length
// that frames the body (none after a HEAD request), and nothing after an answer that closes.
// Returns whether the last answer closed the connection.
bool check_answers(std::string_view output) {
    bool closed = false;
    while (!output.empty()) {
        const auto head_end = output.find("\r\n\r\n");
        FUZZ_CHECK(head_end != std::string_view::npos);
        const std::string_view head = output.substr(0, head_end + 2);
        output.remove_prefix(head_end + 4);

        FUZZ_CHECK(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "));
        const std::string_view status = head.substr(9, 3);
        // A 500 would be a handler that threw: every input must be answered on purpose.
        FUZZ_CHECK(status == "200" || status == "400" || status == "404");
        for (const char* line :
             {"\r\nAccess-Control-Allow-Origin: *\r\n", "\r\nVary: Origin\r\n",
              "\r\nX-Content-Type-Options: nosniff\r\n", "\r\nX-Frame-Options: SAMEORIGIN\r\n",
              "\r\nPermissions-Policy: interest-cohort=()\r\n", "\r\nServer: Ostrel\r\n"})
            FUZZ_CHECK(count_header(head, line) == 1);
        FUZZ_CHECK(count_header(head, "\r\nContent-Length: ") == 1);
        const auto length_at = head.find("\r\nContent-Length: ") + 18;
        const std::size_t length = std::strtoul(head.data() + length_at, nullptr, 10);

        // A HEAD answer has no body: the next answer, or the end, follows at once. No body
        // begins like an answer.
        const bool has_body = length > 0 && !output.empty() && !output.starts_with("HTTP/1.");
        if (has_body) {
            FUZZ_CHECK(output.size() >= length);
            const std::string_view body = output.substr(0, length);
            if (status == "200") {
                boost::system::error_code error;
                const auto value = boost::json::parse(body, error);
                FUZZ_CHECK(!error && value.is_object());
            } else {
                FUZZ_CHECK(body.starts_with(status));
            }
            output.remove_prefix(length);
        }
        closed = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
        if (closed || status == "400")
            FUZZ_CHECK(output.empty());
    }
    return closed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service service;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool closed = check_answers(exchange(service.port(), input));
    // The answer to "/shutdown" closes its connection: nothing sent after it runs.
    if (service.stopped())
        FUZZ_CHECK(closed);
    service.relaunch_if_stopped();
    return 0;
}
