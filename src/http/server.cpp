#include "http/server.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "log.hpp"

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Limits on incoming requests: no route reads a body, but bodies are consumed to keep framing.
constexpr std::size_t header_limit = 8 * 1024;
constexpr std::size_t body_limit = 64 * 1024;
// A started request must arrive, and a response must be written, within this time.
constexpr auto transfer_timeout = 10s;
// With keep_alive 0 the first request still gets this long to start.
constexpr auto first_request_timeout = 5s;
// After grace + mercy, connections that have not acknowledged their cut make the shutdown fail.
constexpr auto cut_timeout = 1s;
constexpr auto shutdown_poll = 10ms;

std::string default_error_text(unsigned status) {
    return fmt::format("{} {}", status, bhttp::obsolete_reason(bhttp::int_to_status(status)));
}

bool is_parse_error(const boost::system::error_code& ec) {
    static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
    return ec.category() == category && ec != bhttp::error::end_of_stream &&
           ec != bhttp::error::partial_message;
}

} // namespace

// ---- shutdown trigger ----

struct Shutdown::State {
    std::mutex mutex;
    bool tripped = false;
    std::vector<std::function<void()>> wakers;

    void trip() {
        std::vector<std::function<void()>> to_wake;
        {
            std::lock_guard lock(mutex);
            if (tripped)
                return;
            tripped = true;
            to_wake.swap(wakers);
        }
        for (auto& wake : to_wake)
            wake();
    }

    bool is_tripped() {
        std::lock_guard lock(mutex);
        return tripped;
    }

    // Runs `wake` once the trigger trips (at once, on this thread, if it already has).
    void on_trip(std::function<void()> wake) {
        {
            std::lock_guard lock(mutex);
            if (!tripped) {
                wakers.push_back(std::move(wake));
                return;
            }
        }
        wake();
    }
};

void Shutdown::trigger() const {
    state_->trip();
}
bool Shutdown::triggered() const {
    return state_->is_tripped();
}

// ---- server ----

namespace {

// One accepted connection. `stream` and `busy` are touched only on the connection's strand.
struct Connection {
    explicit Connection(tcp::socket socket)
        : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool busy = false; ///< a request has started and its response is not yet written
};

} // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::any_io_executor executor, layered::Table task_settings, ConfigSources sources)
        : executor_(std::move(executor))
        , control_(asio::make_strand(executor_))
        , task_settings_(std::move(task_settings))
        , sources_(std::move(sources))
        , shutdown_(std::make_shared<Shutdown::State>()) {}

    asio::any_io_executor executor_;
    // Listener, signals and the shutdown sequence run on this strand.
    asio::strand<asio::any_io_executor> control_;
    layered::Table task_settings_;
    ConfigSources sources_;
    std::shared_ptr<Shutdown::State> shutdown_;

    // Filled before launch, read-only while serving.
    std::vector<Route> routes_;
    std::optional<Catcher> catcher_;
    std::vector<ResponseHook> hooks_;
    ListeningHook on_listening_;
    Settings settings_; // set at launch before the first connection is accepted

    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> draining_{false};

    std::mutex connections_mutex_;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_ = 0;

    std::size_t live_connections() {
        std::lock_guard lock(connections_mutex_);
        return connections_.size();
    }
    std::uint64_t remember(std::shared_ptr<Connection> connection) {
        std::lock_guard lock(connections_mutex_);
        auto id = next_connection_++;
        connections_.emplace(id, std::move(connection));
        return id;
    }
    void forget(std::uint64_t id) {
        std::lock_guard lock(connections_mutex_);
        connections_.erase(id);
    }
    // Runs `action(id, connection)` on each live connection's strand.
    template <class Action>
    void for_each_connection(Action action) {
        std::lock_guard lock(connections_mutex_);
        for (const auto& [id, connection] : connections_)
            asio::post(connection->stream.get_executor(),
                       [self = shared_from_this(), id = id, connection = connection, action] {
                           action(*self, id, *connection);
                       });
    }

    asio::awaitable<Result<void>> run();
    asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
    asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals);
    asio::awaitable<void> wait_for_trigger();
    asio::awaitable<Result<void>> shut_down(tcp::acceptor& acceptor, asio::signal_set* signals);
    asio::awaitable<bool> wait_until_idle(std::chrono::steady_clock::duration limit);

    asio::awaitable<void> session(std::uint64_t id, std::shared_ptr<Connection> connection);
    asio::awaitable<Response> answer(const Request& request);
    Response catch_status(unsigned status, const Request& request) const;
    void finish(const Request& request, Response& response) const;
};

Response Server::Impl::catch_status(unsigned status, const Request& request) const {
    Response response;
    if (catcher_) {
        try {
            response = (*catcher_)(status, request);
        } catch (const std::exception& e) {
            log::error(log_target, "Catcher failed for {}: {}", status, e.what());
            response = Response::text(status, default_error_text(status));
        } catch (...) {
            log::error(log_target, "Catcher failed for {}", status);
            response = Response::text(status, default_error_text(status));
        }
    } else {
        response = Response::text(status, default_error_text(status));
    }
    response.status = status;
    return response;
}

asio::awaitable<Response> Server::Impl::answer(const Request& request) {
    const Route* route = nullptr;
    if (request.method == "GET" || request.method == "HEAD") {
        for (const auto& candidate : routes_)
            if (candidate.path == request.path()) {
                route = &candidate;
                break;
            }
    }
    if (route == nullptr)
        co_return catch_status(404, request);

    std::string failure;
    try {
        co_return co_await route->handler(request);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    log::error(log_target, "Handler for {} failed: {}", route->path, failure);
    co_return catch_status(500, request);
}

void Server::Impl::finish(const Request& request, Response& response) const {
    response.add_header_if_absent("X-Content-Type-Options", "nosniff");
    response.add_header_if_absent("X-Frame-Options", "SAMEORIGIN");
    response.add_header_if_absent("Permissions-Policy", "interest-cohort=()");
    if (settings_.ident)
        response.add_header_if_absent("Server", *settings_.ident);
    for (const auto& hook : hooks_) {
        try {
            if (hook.on_response)
                hook.on_response(request, response);
        } catch (const std::exception& e) {
            log::error(log_target, "Response hook {} failed: {}", hook.name, e.what());
        } catch (...) {
            log::error(log_target, "Response hook {} failed", hook.name);
        }
    }
    response.set_header("Content-Length", std::to_string(response.body.size()));
}

namespace {

// The wire form of `response`; a HEAD answer keeps the GET body's Content-Length but no body.
bhttp::response<bhttp::string_body> to_message(Response response, unsigned version, bool head,
                                               bool keep_alive) {
    bhttp::response<bhttp::string_body> message;
    const unsigned status =
        response.status >= 100 && response.status <= 999 ? response.status : 500;
    message.result(status);
    message.version(version);
    for (auto& [name, value] : response.headers) {
        try {
            message.insert(name, value);
        } catch (const std::exception& e) {
            log::error(log_target, "Dropped header {}: {}", name, e.what());
        }
    }
    if (!head)
        message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    if (!keep_alive) // HTTP/1.0 closes by default, but say so anyway
        message.set(bhttp::field::connection, "close");
    return message;
}

Request to_request(const bhttp::request<bhttp::string_body>& message) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return request;
}

// Reads and drops what the peer still sends, briefly, so that closing does not reset the
// connection before it has read our answer.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(1s);
    std::array<char, 4096> sink;
    std::size_t dropped = 0;
    while (dropped < 256 * 1024) {
        auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (read_ec)
            break;
        dropped += n;
    }
}

} // namespace

asio::awaitable<void> Server::Impl::session(std::uint64_t id,
                                            std::shared_ptr<Connection> connection) {
    auto& stream = connection->stream;
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        if (draining_)
            break;
        if (buffer.size() == 0) {
            // Idle: wait for the next request to start.
            connection->busy = false;
            const auto idle =
                settings_.keep_alive.count() == 0
                    ? std::chrono::duration_cast<std::chrono::seconds>(first_request_timeout)
                    : settings_.keep_alive;
            stream.expires_after(first ? idle : settings_.keep_alive);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
            if (ec)
                break;
            buffer.commit(n);
        }
        first = false;
        connection->busy = true;

        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);
        stream.expires_after(transfer_timeout);
        auto [read_ec, read_n] =
            co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
        if (read_ec) {
            if (!is_parse_error(read_ec))
                break;
            log::error(log_target, "Bad incoming request: {}", read_ec.message());
            const Request request{"GET", "/", {}};
            Response response = catch_status(400, request);
            finish(request, response);
            auto message = to_message(std::move(response), 11, false, false);
            stream.expires_after(transfer_timeout);
            auto [write_ec, write_n] =
                co_await bhttp::async_write(stream, message, tuple_awaitable);
            if (!write_ec)
                co_await linger(stream);
            break;
        }
        stream.expires_never();

        const auto& incoming = parser.get();
        const Request request = to_request(incoming);
        const bool head = incoming.method() == bhttp::verb::head;
        Response response = co_await answer(request);
        finish(request, response);
        const bool keep_alive =
            incoming.keep_alive() && settings_.keep_alive.count() > 0 && !draining_;
        auto message = to_message(std::move(response), incoming.version(), head, keep_alive);
        stream.expires_after(transfer_timeout);
        auto [write_ec, write_n] = co_await bhttp::async_write(stream, message, tuple_awaitable);
        if (write_ec || !keep_alive)
            break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    forget(id);
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    while (acceptor->is_open()) {
        auto [ec, socket] =
            co_await acceptor->async_accept(asio::make_strand(executor_), tuple_awaitable);
        if (ec == asio::error::operation_aborted || !acceptor->is_open())
            break;
        if (ec) {
            // Out of descriptors and the like: back off instead of spinning.
            log::error(log_target, "Accepting a connection failed: {}", ec.message());
            asio::steady_timer pause(control_, 100ms);
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        const auto id = remember(connection);
        asio::co_spawn(connection->stream.get_executor(), session(id, connection), asio::detached);
    }
}

asio::awaitable<void> Server::Impl::watch_signals(std::shared_ptr<asio::signal_set> signals) {
    auto [ec, number] = co_await signals->async_wait(tuple_awaitable);
    if (!ec) {
        log::info(log_target, "Received signal {}; shutting down", number);
        shutdown_->trip();
    }
}

asio::awaitable<void> Server::Impl::wait_for_trigger() {
    // The timer lives on the control strand; the trigger may trip on any thread, so it only
    // posts the cancellation there.
    auto timer =
        std::make_shared<asio::steady_timer>(control_, asio::steady_timer::time_point::max());
    shutdown_->on_trip(
        [timer, strand = control_] { asio::post(strand, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(tuple_awaitable);
}

asio::awaitable<bool> Server::Impl::wait_until_idle(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(control_);
    while (live_connections() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        timer.expires_after(shutdown_poll);
        co_await timer.async_wait(tuple_awaitable);
    }
    co_return true;
}

asio::awaitable<Result<void>> Server::Impl::shut_down(tcp::acceptor& acceptor,
                                                      asio::signal_set* signals) {
    boost::system::error_code ec;
    acceptor.close(ec);
    if (signals != nullptr)
        signals->cancel(ec);

    // Idle connections close now; busy ones close after their response.
    draining_ = true;
    for_each_connection([](Impl&, std::uint64_t, Connection& connection) {
        if (!connection.busy)
            connection.stream.close();
    });
    if (co_await wait_until_idle(settings_.shutdown.grace))
        co_return Result<void>();
    log::info(log_target, "Grace period over; {} connection(s) left", live_connections());
    if (co_await wait_until_idle(settings_.shutdown.mercy))
        co_return Result<void>();

    // Cut the rest: a connection counts as finished once its socket is closed, even if its
    // handler is still suspended.
    log::info(log_target, "Mercy period over; cutting {} connection(s)", live_connections());
    for_each_connection([](Impl& impl, std::uint64_t id, Connection& connection) {
        connection.stream.close();
        impl.forget(id);
    });
    if (co_await wait_until_idle(cut_timeout))
        co_return Result<void>();
    co_return Error{"shutdown failed"};
}

asio::awaitable<Result<void>> Server::Impl::run() {
    auto settings = extract_settings(task_settings_, sources_);
    if (!settings) {
        log::error(log_target, "Configuration: {}", settings.error().text);
        co_return Error{"failed to extract configuration"};
    }
    settings_ = std::move(*settings);

    boost::system::error_code ec;
    const auto address = asio::ip::make_address(settings_.address, ec);
    if (ec)
        co_return Error{"failed to extract configuration"};
    const tcp::endpoint endpoint(address, settings_.port);
    auto acceptor = std::make_shared<tcp::acceptor>(control_);
    if (acceptor->open(endpoint.protocol(), ec); ec)
        co_return Error{fmt::format("{} (os error {})", ec.message(), ec.value())};
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        co_return Error{fmt::format("binding failed: {} (os error {})", ec.message(), ec.value())};
    std::shared_ptr<asio::signal_set> signals;
    if (settings_.shutdown.sigint || !settings_.shutdown.signals.empty()) {
        signals = std::make_shared<asio::signal_set>(control_);
        if (settings_.shutdown.sigint)
            signals->add(SIGINT, ec);
        for (int number : settings_.shutdown.signals)
            signals->add(number, ec);
        asio::co_spawn(control_, watch_signals(signals), asio::detached);
    }
    // Published only now, so whoever waits for the port also finds the signals handled.
    port_ = acceptor->local_endpoint(ec).port();
    log::info(log_target, "Listening on {}:{}", settings_.address, port_.load());
    if (on_listening_)
        on_listening_(settings_.address, port_.load());
    asio::co_spawn(control_, accept_loop(acceptor), asio::detached);

    co_await wait_for_trigger();
    log::info(log_target, "Shutdown requested");
    co_return co_await shut_down(*acceptor, signals.get());
}

Server::Server(asio::any_io_executor executor, layered::Table task_settings, ConfigSources sources)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(task_settings),
                                   std::move(sources))) {}

Server::~Server() = default;

void Server::mount(std::vector<Route> routes) {
    for (auto& route : routes)
        impl_->routes_.push_back(std::move(route));
}

void Server::register_catcher(Catcher catcher) {
    impl_->catcher_ = std::move(catcher);
}

void Server::attach(ResponseHook hook) {
    impl_->hooks_.push_back(std::move(hook));
}

void Server::on_listening(ListeningHook listening) {
    impl_->on_listening_ = std::move(listening);
}

Shutdown Server::shutdown_handle() const {
    return Shutdown(impl_->shutdown_);
}

asio::awaitable<Result<void>> Server::launch() {
    auto impl = impl_;
    try {
        co_return co_await asio::co_spawn(impl->control_, impl->run(), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return Error{fmt::format("shutdown failed: {}", e.what())};
    }
}

std::uint16_t Server::local_port() const {
    return impl_->port_.load();
}

} // namespace ostrel::http
