#include "http/session.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <string>

#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "base/log_rate_limit.hpp"
#include "http/wire.hpp"

#include <sys/mman.h>

namespace ostrel::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = Connection::Clock;

// Any peer can send broken requests as fast as it likes; the log takes ten a second of them.
log::RateLimit bad_requests("Bad incoming request", 10);
// Failures that the peer's bytes may cause (a handler or a connection running out of memory).
log::RateLimit connection_failures("Connection failed", 10);

// Memory mapped for one large request: unlike a block of the heap, it goes back to the system
// the moment it is freed, however many connections freed theirs at the same time.
struct Unmap {
    std::size_t size;
    void operator()(char* data) const { ::munmap(data, size); }
};
using Mapping = std::unique_ptr<char, Unmap>;

Mapping map_pages(std::size_t size) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
    return Mapping(static_cast<char*>(data), Unmap{size});
}

// The unread bytes of a connection. Most requests fit the small buffer it keeps all along; a head
// up to the largest size allowed, plus a line of its body, goes into a larger mapping that is
// given back once it has been read. A connection that once took a large request then costs what
// a fresh one does, and a burst of large requests leaves no memory behind.
class ReadBuffer {
public:
    static constexpr std::size_t initial_capacity = 4 * 1024;
    static constexpr std::size_t max_capacity = 2 * wire::limits.head;

    std::string_view unread() const { return {data() + begin_, end_ - begin_}; }
    bool empty() const { return begin_ == end_; }

    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_)
            begin_ = end_ = 0;
    }

    // Room for the next read. Moves the unread bytes to the front, or grows, when the end is
    // reached; a full buffer of the largest size means the peer sent more than any limit allows.
    asio::mutable_buffer space() {
        if (!small_)
            small_ = std::make_unique<char[]>(initial_capacity);
        if (end_ == capacity() && begin_ > 0) {
            std::copy(data() + begin_, data() + end_, data());
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == capacity() && !large_) {
            large_ = map_pages(max_capacity);
            std::copy(small_.get(), small_.get() + end_, large_.get());
        }
        return asio::buffer(data() + end_, capacity() - end_);
    }
    void commit(std::size_t n) { end_ += n; }

    // Back to the small buffer once everything has been read.
    void shrink_when_empty() {
        if (empty())
            large_.reset();
    }

private:
    char* data() const { return large_ ? large_.get() : small_.get(); }
    std::size_t capacity() const { return large_ ? max_capacity : initial_capacity; }

    std::unique_ptr<char[]> small_;
    Mapping large_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Header fields whose room a connection keeps between requests; a request with more grows it,
// and the room is given back when the connection goes idle.
constexpr std::size_t max_kept_fields = 32;

template <class Container>
void release_if_grown(Container& container, std::size_t kept) {
    if (container.capacity() > kept)
        Container().swap(container);
}

// Reads more of the request; false when the connection has ended (or timed out).
asio::awaitable<bool> read_more(Connection& connection, ReadBuffer& buffer) {
    const auto space = buffer.space();
    if (space.size() == 0)
        co_return false;
    auto [error, n] = co_await connection.socket.async_read_some(space, tuple_awaitable);
    if (error)
        co_return false;
    buffer.commit(n);
    co_return true;
}

asio::awaitable<bool> write_all(Connection& connection, const std::string& bytes) {
    connection.expire_at(Clock::now() + transfer_timeout);
    auto [error, n] =
        co_await asio::async_write(connection.socket, asio::buffer(bytes), tuple_awaitable);
    co_return !error;
}

// The route's answer, 404 when no route takes the request, 500 when the handler throws.
asio::awaitable<Response> answer(const Responder& responder, const Request& request) {
    const Route* route = responder.route_for(request);
    if (route == nullptr)
        co_return responder.error_answer(404, request);
    std::string failure;
    try {
        if (route->guard)
            if (const std::optional<unsigned> refused = route->guard(request))
                co_return responder.error_answer(*refused, request);
        co_return co_await route->handler(request);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    log::limited(connection_failures, log::Level::error, log_target, "Handler for {} failed: {}",
                 route->path, log::escaped(failure));
    co_return responder.error_answer(500, request);
}

// Reads and drops what the peer still sends, briefly, so that closing does not reset the
// connection before the peer has read the answer.
asio::awaitable<void> linger(Connection& connection) {
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.expire_at(Clock::now() + std::chrono::seconds(1));
    std::array<char, 4096> sink;
    for (std::size_t dropped = 0; dropped < 256 * 1024;) {
        auto [error, n] =
            co_await connection.socket.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (error)
            break;
        dropped += n;
    }
}

// Answers a request that cannot be parsed with 400, as a GET of "/", and ends the connection.
asio::awaitable<void> refuse(Connection& connection, const ServerCore& core,
                             std::string_view reason, std::string& out) {
    log::limited(bad_requests, log::Level::error, log_target, "Bad incoming request: {}", reason);
    const Request request{"GET", "/", {}};
    Response response = core.responder.error_answer(400, request);
    core.responder.finish(request, response);
    out.clear();
    wire::write_response(out, response, 1, false, false);
    if (co_await write_all(connection, out))
        co_await linger(connection);
}

// Whether the server's admission lets this connection's requests run. A connection whose
// addresses cannot be read any more (already reset) is not.
Admission admit(Connection& connection, const ServerCore& core) {
    if (!core.admission)
        return {};
    boost::system::error_code error;
    const tcp::endpoint local = connection.socket.local_endpoint(error);
    if (error)
        return {false};
    const tcp::endpoint remote = connection.socket.remote_endpoint(error);
    if (error)
        return {false};
    return core.admission(local, remote);
}

// A connection the admission refused. It costs the server a descriptor and a little memory no
// longer than its request takes to arrive, at most `refused_request_wait`: a request whose whole
// head is there gets the 403 (nothing of it runs), anything else gets nothing, and the caller
// closes the connection.
asio::awaitable<void> turn_away(Connection& connection, const ServerCore& core,
                                const Admission& admission) {
    ReadBuffer buffer;
    wire::RequestHead head;
    wire::HeadScan scan;
    connection.expire_at(Clock::now() + refused_request_wait);
    while ((scan = wire::parse_head(buffer.unread(), head)).state ==
           wire::HeadScan::State::incomplete)
        if (!co_await read_more(connection, buffer))
            break;
    if (scan.state != wire::HeadScan::State::complete) {
        if (admission.on_refused)
            admission.on_refused(nullptr);
        co_return;
    }
    const Request request{head.method, head.target, head.fields};
    if (admission.on_refused)
        admission.on_refused(&request);
    Response response = core.responder.error_answer(403, request);
    core.responder.finish(request, response);
    std::string out;
    wire::write_response(out, response, head.minor_version, head.method == "HEAD", false);
    co_await write_all(connection, out);
}

asio::awaitable<void> serve(Connection& connection, const ServerCore& core) {
    ReadBuffer buffer;
    wire::RequestHead head;
    std::string head_copy; // holds a head whose bytes a body read would overwrite
    std::string out;
    const auto first_wait = core.keep_alive.count() > 0 ? core.keep_alive : first_request_timeout;

    for (bool first = true;; first = false) {
        if (buffer.empty()) {
            // A request that has begun to arrive is in progress and is still answered.
            if (core.connections.draining() && !connection.has_unread_bytes())
                co_return;
            buffer.shrink_when_empty();
            release_if_grown(head.fields, max_kept_fields);
            release_if_grown(head_copy, std::string().capacity());
            connection.idle = true;
            connection.expire_at(Clock::now() + (first ? first_wait : core.keep_alive));
            const bool more = co_await read_more(connection, buffer);
            connection.idle = false;
            if (!more)
                co_return;
        }
        connection.expire_at(Clock::now() + transfer_timeout);

        wire::HeadScan scan;
        while ((scan = wire::parse_head(buffer.unread(), head)).state ==
               wire::HeadScan::State::incomplete)
            if (!co_await read_more(connection, buffer))
                co_return;
        if (scan.state == wire::HeadScan::State::invalid) {
            co_await refuse(connection, core, scan.error, out);
            co_return;
        }

        std::size_t head_size = scan.size;
        if (head.framing != wire::Framing::none) {
            // The body is read (and dropped) through the same buffer, so the head moves out.
            head_copy.assign(buffer.unread().substr(0, head_size));
            wire::parse_head(head_copy, head);
            buffer.consume(head_size);
            head_size = 0;
            wire::BodyReader body(head);
            for (;;) {
                const auto step = body.consume(buffer.unread());
                buffer.consume(step.consumed);
                if (step.state == wire::BodyReader::State::done)
                    break;
                if (step.state == wire::BodyReader::State::invalid) {
                    co_await refuse(connection, core, step.error, out);
                    co_return;
                }
                if (!co_await read_more(connection, buffer))
                    co_return;
            }
        }

        // A handler may take its time; the shutdown's periods bound it.
        connection.expire_at(Clock::time_point::max());
        const Request request{head.method, head.target, head.fields};
        Response response = co_await answer(core.responder, request);
        core.responder.finish(request, response);
        const bool keep_alive =
            head.keep_alive && core.keep_alive.count() > 0 && !core.connections.draining();
        out.clear();
        wire::write_response(out, response, head.minor_version, head.method == "HEAD", keep_alive);
        buffer.consume(head_size);
        if (!co_await write_all(connection, out))
            co_return;
        if (!keep_alive) {
            // Requests sent after this one are not run; closing on them unread would reset the
            // connection and could take the answer with it.
            if (!buffer.empty() || connection.has_unread_bytes())
                co_await linger(connection);
            co_return;
        }
    }
}

} // namespace

Connection::Connection(tcp::socket socket_)
    : socket(std::move(socket_))
    , timer_(socket.get_executor()) {}

void Connection::expire_at(Clock::time_point deadline) {
    deadline_ = deadline;
    // A later deadline is found when the timer fires; only an earlier one re-arms it.
    if (deadline != Clock::time_point::max() && (!watching_ || deadline < armed_for_))
        watch();
}

void Connection::watch() {
    watching_ = true;
    armed_for_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error) // re-armed or closed
            return;
        self->watching_ = false;
        if (!self->socket.is_open())
            return;
        if (Clock::now() >= self->deadline_)
            self->close();
        else if (self->deadline_ != Clock::time_point::max())
            self->watch();
    });
}

bool Connection::has_unread_bytes() {
    boost::system::error_code error;
    return socket.available(error) > 0 && !error;
}

void Connection::close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer_.cancel();
}

asio::awaitable<void> run_session(std::shared_ptr<ServerCore> core, tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    const auto id = core->connections.add(connection);
    try {
        const Admission admission = admit(*connection, *core);
        if (admission.admitted)
            co_await serve(*connection, *core);
        else
            co_await turn_away(*connection, *core, admission);
    } catch (const std::exception& e) {
        log::limited(connection_failures, log::Level::error, log_target, "Connection failed: {}",
                     log::escaped(e.what()));
    } catch (...) {
        log::limited(connection_failures, log::Level::error, log_target, "Connection failed");
    }
    connection->close();
    core->connections.remove(id);
}

} // namespace ostrel::http::detail
