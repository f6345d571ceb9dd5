#include "http/server.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/log_test_support.hpp"
#include "base/text.hpp"

namespace ostrel::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Keeps every record so tests can look for the server's own diagnostics.
test_support::RecordingLogger& captured() {
    static test_support::RecordingLogger& logger = test_support::RecordingLogger::install();
    return logger;
}

struct Answer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false; ///< a status line and the end of the header were received

    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> values;
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0)
                values.push_back(value);
        return values;
    }
    std::string header(std::string_view name) const {
        auto values = all(name);
        return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
    }
};

// A tiny blocking client over a real socket: writes raw bytes and reads raw answers.
class RawClient {
public:
    explicit RawClient(std::uint16_t port)
        : socket_(context_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval timeout{10, 0};
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // Reads one answer; its body is Content-Length bytes long, or none for a HEAD request.
    Answer read_answer(bool head = false) {
        Answer answer;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return answer;
        std::string head_text = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        std::size_t line_end = head_text.find("\r\n");
        const std::string status_line = head_text.substr(0, line_end);
        answer.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
        while (line_end != std::string::npos) {
            const auto start = line_end + 2;
            line_end = head_text.find("\r\n", start);
            const auto line = head_text.substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            answer.headers.emplace_back(line.substr(0, colon), value);
        }
        answer.complete = true;
        std::size_t length = 0;
        if (!head && answer.all("Content-Length").size() == 1)
            length = std::stoul(answer.header("Content-Length"));
        while (pending_.size() < length)
            if (!fill())
                break;
        answer.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return answer;
    }

    /// True when the server closed the connection with nothing more to read.
    bool closed_by_server() { return pending_.empty() && !fill(); }

    /// True when the server closes the connection, with nothing to read, before the read gives
    /// up (10 s); false when it is still open then or sends something.
    bool closed_without_a_word() {
        char byte = 0;
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&byte, 1), ec);
        return pending_.empty() && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }

private:
    bool fill() {
        char chunk[4096];
        boost::system::error_code ec;
        const auto n = socket_.read_some(asio::buffer(chunk), ec);
        if (ec)
            return false;
        pending_.append(chunk, n);
        return true;
    }

    asio::io_context context_;
    tcp::socket socket_;
    std::string pending_;
};

Answer exchange(std::uint16_t port, std::string_view bytes, bool head = false) {
    RawClient client(port);
    client.send(bytes);
    return client.read_answer(head);
}

std::string get(std::string_view target, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}\r\n", target, extra);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs a server on two one-thread io_contexts (control and one worker) with an empty working
// directory and environment.
class HttpServer : public testing::Test {
protected:
    void SetUp() override {
        captured();
        std::random_device random;
        root_ = fs::temp_directory_path() / ("ostrel-http-server-" + std::to_string(random()));
        fs::create_directories(root_);
    }

    void TearDown() override {
        stop();
        fs::remove_all(root_);
    }

    // Ends the server and its threads, and leaves fresh contexts for the next one.
    void stop() {
        if (server_ && outcome_.valid() && launched_) {
            server_->shutdown_handle().trigger();
            outcome_.wait_for(15s);
        }
        for (auto& context : contexts_)
            context->stop();
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
        server_.reset();
        // The listener's context goes first: a pending accept holds a socket of the other.
        for (auto& context : contexts_)
            context = std::make_unique<asio::io_context>(1);
        launched_ = false;
        port_ = 0;
    }

    Server& make(layered::Table task = {}) {
        task.emplace("address", "127.0.0.1");
        task.emplace("port", 0);
        task.emplace("shutdown",
                     layered::Table{{"sigint", false}, {"signals", boost::json::array()}});
        server_ = std::make_unique<Server>(contexts_[0]->get_executor(), workers(), std::move(task),
                                           layered::ProcessInputs{root_, {}});
        server_->register_catcher([](unsigned status, const Request& request) {
            return Response::text(status, fmt::format("{} caught ({})", status, request.target));
        });
        return *server_;
    }

    // Launches and waits until the server listens (or has already ended).
    void launch() {
        std::promise<Result<void, LaunchError>> promise;
        outcome_ = promise.get_future();
        server_->on_listening([this](const Listening& listening) { port_ = listening.port; });
        asio::co_spawn(*contexts_[0], server_->launch(),
                       [promise = std::move(promise)](const std::exception_ptr&,
                                                      Result<void, LaunchError> r) mutable {
                           promise.set_value(std::move(r));
                       });
        for (auto& context : contexts_)
            threads_.emplace_back([&context = *context] {
                auto work = asio::make_work_guard(context);
                context.run();
            });
        launched_ = true;
        while (port_ == 0 && outcome_.wait_for(5ms) != std::future_status::ready) {
        }
    }

    std::uint16_t port() const { return port_; }

    std::vector<asio::any_io_executor> workers() { return {contexts_[1]->get_executor()}; }

    fs::path root_;
    std::array<std::unique_ptr<asio::io_context>, 2> contexts_{
        std::make_unique<asio::io_context>(1), std::make_unique<asio::io_context>(1)};
    std::vector<std::thread> threads_;
    std::atomic<std::uint16_t> port_{0};
    std::unique_ptr<Server> server_;
    std::future<Result<void, LaunchError>> outcome_;
    bool launched_ = false;
};

Handler constant(const std::string& body) {
    return [body](const Request&) -> asio::awaitable<Response> {
        co_return Response::json(body);
    };
}

TEST_F(HttpServer, RouteAnswerCarriesEveryHeader) {
    auto& server = make();
    server.mount({{"/hello", constant(R"({"a":1})")},
                  {"/framed", [](const Request&) -> asio::awaitable<Response> {
                       Response response = Response::json("{}");
                       response.add_header("X-Frame-Options", "DENY");
                       response.add_header("Server", "mine");
                       co_return response;
                   }}});
    server.attach({"Cors", [](const Request&, Response& response) {
                       response.set_header("Access-Control-Allow-Origin", "*");
                       response.set_header("Vary", "Origin");
                   }});
    launch();

    auto answer = exchange(port(), get("/hello?x=1"));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"a":1})");
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("Content-Length"), "7");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(answer.header("Permissions-Policy"), "interest-cohort=()");
    EXPECT_EQ(answer.header("Server"), "Ostrel");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer.header("Vary"), "Origin");
    EXPECT_EQ(answer.header("Connection"), "close");

    // Headers the route set itself are kept.
    auto framed = exchange(port(), get("/framed"));
    EXPECT_EQ(framed.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(framed.header("Server"), "mine");
}

TEST_F(HttpServer, HeadHasLengthButNoBody) {
    make().mount({{"/hello", constant(R"({"a":1})")}});
    launch();

    RawClient client(port());
    client.send("HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answer = client.read_answer(true);
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("Content-Length"), "7");
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_TRUE(client.closed_by_server()) << "no body bytes may follow";
}

TEST_F(HttpServer, UnmatchedRequestsGoToTheCatcherWith404) {
    make().mount({{"/hello", constant("{}")}});
    server_->attach({"Mark", [](const Request&, Response& r) {
                         r.set_header("X-Mark", "1");
                     }});
    launch();

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /nothing?a=b%20c", "/nothing?a=b%20c"},
        {"GET /hello/", "/hello/"},
        {"GET /Hello", "/Hello"},
        {"POST /hello", "/hello"},
        {"OPTIONS /hello", "/hello"},
        {"PUT /hello", "/hello"},
        {"DELETE /", "/"},
    };
    for (const auto& [line, target] : cases) {
        SCOPED_TRACE(line);
        auto answer = exchange(
            port(),
            line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(answer.complete);
        EXPECT_EQ(answer.status, 404u);
        EXPECT_EQ(answer.body, "404 caught (" + target + ")");
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer.header("Server"), "Ostrel");
        EXPECT_EQ(answer.header("X-Mark"), "1");
    }
}

// A guard's status goes to the catcher before the handler could run; the connection goes on.
TEST_F(HttpServer, GuardRefusesThroughTheCatcherWithoutRunningTheHandler) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    Route guarded{"/act", [runs](const Request&) -> asio::awaitable<Response> {
                      ++*runs;
                      co_return Response::json("{}");
                  }};
    guarded.guard = [](const Request& request) -> std::optional<unsigned> {
        if (request.header("X-Refuse"))
            return 403;
        return std::nullopt;
    };
    make().mount({guarded});
    launch();

    RawClient client(port());
    client.send("GET /act?x HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n"
                "HEAD /act HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n"
                "GET /act HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto refused = client.read_answer();
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "403 caught (/act?x)");
    EXPECT_EQ(client.read_answer(true).status, 403u);
    const auto admitted = client.read_answer();
    EXPECT_EQ(admitted.status, 200u);
    EXPECT_EQ(*runs, 1);
}

// Asked once per connection, before anything is read. A refused connection gets one 403 for the
// head of its first request and is closed; one that sends nothing is closed without a word, long
// before a connection of the server's would be. None of its requests runs, pipelined or not.
TEST_F(HttpServer, ConnectionAdmissionIsAskedOnceAndARefusedConnectionIsClosedAtOnce) {
    enum class Verdict { admit, refuse_once_sent, refuse };
    struct Shared {
        std::atomic<int> runs{0};
        std::atomic<int> asked{0};
        std::atomic<Verdict> verdict{Verdict::admit};
        // Fulfilled by the test once its bytes are on the connection.
        std::promise<void> sent;
        std::mutex mutex;
        std::vector<std::string> refused; // each refusal's target, "-" for none
    };
    auto shared = std::make_shared<Shared>();
    // Long enough that only a refusal closes a silent connection while the client waits (10 s).
    auto& server = make({{"keep_alive", 60}});
    server.mount({{"/act", [shared](const Request&) -> asio::awaitable<Response> {
                       ++shared->runs;
                       co_return Response::json("{}");
                   }}});
    server.admit_connections(
        [shared](const tcp::endpoint& local, const tcp::endpoint& remote) -> Admission {
            ++shared->asked;
            EXPECT_EQ(local.address(), remote.address()); // both ends on loopback
            const Verdict verdict = shared->verdict;
            if (verdict == Verdict::admit)
                return {};
            if (verdict == Verdict::refuse_once_sent)
                shared->sent.get_future().wait();
            return {false, [shared](const Request* request) {
                        const std::lock_guard lock(shared->mutex);
                        shared->refused.emplace_back(request ? std::string(request->target) : "-");
                    }};
        });
    launch();
    const auto refusals = [&] {
        const std::lock_guard lock(shared->mutex);
        return shared->refused;
    };

    {
        RawClient client(port());
        client.send("GET /act HTTP/1.1\r\nHost: x\r\n\r\nGET /act HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(client.read_answer().status, 200u);
        EXPECT_EQ(client.read_answer().status, 200u);
    }
    EXPECT_EQ(shared->asked, 1);
    EXPECT_EQ(shared->runs, 2);

    // The head is there when the admission refuses: one 403.
    shared->verdict = Verdict::refuse_once_sent;
    {
        RawClient client(port());
        client.send("GET /act?now HTTP/1.1\r\nHost: x\r\n\r\nGET /act HTTP/1.1\r\nHost: x\r\n\r\n");
        shared->sent.set_value();
        const auto answer = client.read_answer();
        EXPECT_EQ(answer.status, 403u);
        EXPECT_EQ(answer.body, "403 caught (/act?now)");
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_EQ(shared->asked, 2);
    EXPECT_EQ(shared->runs, 2);
    EXPECT_EQ(refusals(), std::vector<std::string>{"/act?now"});

    // Nothing comes: closed without a word, not kept for the keep-alive wait.
    shared->verdict = Verdict::refuse;
    RawClient silent(port());
    EXPECT_TRUE(silent.closed_without_a_word());
    // Told as the session ends, just after the close.
    for (int i = 0; i < 1000 && refusals().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shared->asked, 3);
    EXPECT_EQ(shared->runs, 2);
    EXPECT_EQ(refusals(), (std::vector<std::string>{"/act?now", "-"}));
}

TEST_F(HttpServer, HooksRunInOrderOnceAfterTheSecurityHeaders) {
    auto& server = make();
    server.mount({{"/hello", constant("{}")}});
    auto runs = std::make_shared<std::atomic<int>>(0);
    server.attach({"First", [runs](const Request&, Response& response) {
                       ++*runs;
                       // The security headers and the identity are already there.
                       const bool ready =
                           response.header("X-Frame-Options") && response.header("Server");
                       response.add_header("X-Trace", ready ? FieldValue("first")
                                                            : FieldValue("first-too-early"));
                   }});
    server.attach({"Second", [runs](const Request&, Response& response) {
                       ++*runs;
                       const std::string trace =
                           std::string(response.header("X-Trace").value_or("")) + ",second";
                       response.set_header("X-Trace", *FieldValue::checked(trace));
                   }});
    launch();

    for (const std::string target : {"/hello", "/missing"}) {
        SCOPED_TRACE(target);
        runs->store(0);
        auto answer = exchange(port(), get(target));
        EXPECT_EQ(answer.header("X-Trace"), "first,second");
        EXPECT_EQ(runs->load(), 2);
    }
}

TEST_F(HttpServer, PersistentConnectionsFollowTheProtocolVersion) {
    make().mount({{"/hello", constant("{}")}});
    launch();

    {
        RawClient client(port());
        client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        auto first = client.read_answer();
        EXPECT_EQ(first.status, 200u);
        EXPECT_TRUE(first.all("Connection").empty());
        client.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
        auto second = client.read_answer();
        EXPECT_EQ(second.status, 404u);
        // Pipelined requests are answered in order.
        client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n"
                    "Connection: close\r\n\r\n");
        EXPECT_EQ(client.read_answer().status, 200u);
        auto last = client.read_answer();
        EXPECT_EQ(last.status, 404u);
        EXPECT_EQ(last.header("Connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        RawClient client(port());
        client.send("GET /hello HTTP/1.0\r\n\r\n");
        auto answer = client.read_answer();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        RawClient client(port());
        client.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        auto answer = client.read_answer();
        EXPECT_EQ(answer.header("Connection"), "keep-alive");
        client.send("GET /hello HTTP/1.0\r\n\r\n");
        EXPECT_EQ(client.read_answer().status, 200u);
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST_F(HttpServer, KeepAliveZeroClosesAfterEachAnswer) {
    make({{"keep_alive", 0}}).mount({{"/hello", constant("{}")}});
    launch();
    RawClient client(port());
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = client.read_answer();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(HttpServer, IdentFalseSendsNoServerHeader) {
    make({{"ident", false}}).mount({{"/hello", constant("{}")}});
    launch();
    for (const std::string target : {"/hello", "/missing"}) {
        SCOPED_TRACE(target);
        auto answer = exchange(port(), get(target));
        ASSERT_TRUE(answer.complete);
        EXPECT_TRUE(answer.all("Server").empty());
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(HttpServer, IdleConnectionTimesOut) {
    make({{"keep_alive", 1}}).mount({{"/hello", constant("{}")}});
    launch();
    RawClient client(port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closed_by_server());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 4s);
}

TEST_F(HttpServer, MalformedRequestsGet400ThroughTheCatcher) {
    make().mount({{"/hello", constant("{}")}});
    launch();

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage", "GARBAGE\r\n\r\n"},
        {"bad version", "GET / HTTP/9.x\r\n\r\n"},
        {"bad field", "GET /hello HTTP/1.1\r\nHost x\r\n\r\n"},
        {"no host", "GET /hello HTTP/1.1\r\n\r\n"},
        {"two hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
        {"bad host", "GET /hello HTTP/1.1\r\nHost: x/y\r\n\r\n"},
        {"bad length", "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n"},
        {"oversized header",
         "GET /hello HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"oversized body", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" +
                               std::string(70000, 'b')},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        RawClient client(port());
        client.send(bytes);
        auto answer = client.read_answer();
        ASSERT_TRUE(answer.complete);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, "400 caught (/)");
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_EQ(answer.header("Server"), "Ostrel");
        EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_TRUE(captured().contains("ERROR|ostrel::http|Bad incoming request: "));

    // A client that leaves in the middle of a request is dropped without an answer.
    {
        RawClient gone(port());
        gone.send("GET /hello HTTP/1.1\r\nHo");
    }
    // The server still serves.
    EXPECT_EQ(exchange(port(), get("/hello")).status, 200u);
}

TEST_F(HttpServer, ThrowingHandlerAnswers500) {
    make().mount({{"/boom",
                   [](const Request&) -> asio::awaitable<Response> {
                       throw std::runtime_error("broken");
                       co_return Response::json("{}");
                   }},
                  {"/hello", constant("{}")}});
    launch();
    auto answer = exchange(port(), get("/boom"));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "500 caught (/boom)");
    EXPECT_TRUE(captured().contains("broken"));
    EXPECT_EQ(exchange(port(), get("/hello")).status, 200u);
}

TEST_F(HttpServer, WithoutCatcherAPlainTextGoesOut) {
    server_ = std::make_unique<Server>(
        contexts_[0]->get_executor(), workers(),
        layered::Table{
            {"port", 0},
            {"shutdown", layered::Table{{"sigint", false}, {"signals", boost::json::array()}}}},
        layered::ProcessInputs{root_, {}});
    launch();
    auto answer = exchange(port(), get("/nothing"));
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, "404 Not Found");
    EXPECT_EQ(answer.header("X-Frame-Options"), "SAMEORIGIN");
}

TEST_F(HttpServer, SlowHandlersHoldNoThread) {
    auto& server = make();
    server.mount({{"/slow",
                   [](const Request&) -> asio::awaitable<Response> {
                       co_await sleep_for(1500ms);
                       co_return Response::json("\"slow\"");
                   }},
                  {"/fast", constant("\"fast\"")}});
    launch();

    // More slow requests than the context has threads.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawClient>(port()));
        slow.back()->send(get("/slow"));
    }
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    auto fast = exchange(port(), get("/fast"));
    EXPECT_EQ(fast.body, "\"fast\"");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
    for (auto& client : slow)
        EXPECT_EQ(client->read_answer().body, "\"slow\"");
}

TEST_F(HttpServer, ShutdownLetsARequestInFlightFinish) {
    auto& server = make();
    auto started = std::make_shared<std::promise<void>>();
    server.mount({{"/slow",
                   [started](const Request&) -> asio::awaitable<Response> {
                       started->set_value();
                       co_await sleep_for(400ms);
                       co_return Response::json("\"done\"");
                   }},
                  {"/hello", constant("{}")}});
    launch();

    // An idle persistent connection must not hold the shutdown up.
    RawClient idle(port());
    idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(idle.read_answer().status, 200u);

    RawClient busy(port());
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    started->get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    auto handle = server.shutdown_handle();
    handle.trigger();
    handle.trigger();
    EXPECT_TRUE(handle.triggered());

    auto answer = busy.read_answer();
    EXPECT_EQ(answer.body, "\"done\"");
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_TRUE(busy.closed_by_server());
    EXPECT_TRUE(idle.closed_by_server());

    ASSERT_EQ(outcome_.wait_for(5s), std::future_status::ready);
    auto result = outcome_.get();
    EXPECT_TRUE(result.ok()) << result.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    boost::system::error_code ec;
    asio::io_context context;
    tcp::socket late(context);
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
    EXPECT_TRUE(ec) << "the listener must be closed";
}

TEST_F(HttpServer, NothingSentAfterTheRequestThatTripsTheShutdownRuns) {
    auto& server = make();
    auto later_runs = std::make_shared<std::atomic<int>>(0);
    server.mount(
        {{"/stop",
          [handle = server.shutdown_handle()](const Request&) -> asio::awaitable<Response> {
              handle.trigger();
              co_return Response::json("{}");
          }},
         {"/later",
          [later_runs](const Request&) -> asio::awaitable<Response> {
              ++*later_runs;
              co_return Response::json("{}");
          }},
         {"/hello", constant("{}")}});
    launch();
    RawClient client(port());
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(client.read_answer().status, 200u);

    // The drain starts on the control thread, which is held here: the connection that tripped
    // the trigger must close without it.
    std::promise<void> release;
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } release_at_end{release};
    std::promise<void> held;
    asio::post(*contexts_[0], [&held, gate = release.get_future()] {
        held.set_value();
        gate.wait();
    });
    held.get_future().wait();

    client.send("GET /stop HTTP/1.1\r\nHost: x\r\n\r\nGET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = client.read_answer();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(later_runs->load(), 0);
}

TEST(HttpServerLifetime, RoutesHoldingTheShutdownHandleGoWithTheServer) {
    asio::io_context io;
    auto alive = std::make_shared<int>(0);
    {
        Server server(io.get_executor(), {}, {},
                      layered::ProcessInputs{fs::temp_directory_path(), {}});
        server.mount({{"/stop",
                       [alive, handle = server.shutdown_handle()](
                           const Request&) -> asio::awaitable<Response> {
                           handle.trigger();
                           co_return Response::json("{}");
                       }}});
    }
    // Destroyed without a shutdown: nothing of it may keep itself alive.
    EXPECT_EQ(alive.use_count(), 1);
}

TEST_F(HttpServer, ConfiguredSignalTriggersTheShutdown) {
    boost::json::array signals;
    signals.emplace_back("usr2");
    make({{"shutdown", layered::Table{{"sigint", false}, {"signals", std::move(signals)}}}});
    launch();
    ASSERT_NE(port(), 0);
    std::raise(SIGUSR2);
    ASSERT_EQ(outcome_.wait_for(5s), std::future_status::ready);
    auto result = outcome_.get();
    EXPECT_TRUE(result.ok()) << result.error().text;
    EXPECT_TRUE(server_->shutdown_handle().triggered());
}

TEST_F(HttpServer, HungHandlerIsCutAfterGraceAndMercy) {
    auto& server = make({{"shutdown", layered::Table{{"grace", 1}, {"mercy", 1}}}});
    auto started = std::make_shared<std::promise<void>>();
    server.mount({{"/hang", [started](const Request&) -> asio::awaitable<Response> {
                       started->set_value();
                       co_await sleep_for(1h);
                       co_return Response::json("{}");
                   }}});
    launch();

    RawClient client(port());
    client.send(get("/hang"));
    started->get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    server.shutdown_handle().trigger();

    ASSERT_EQ(outcome_.wait_for(5s), std::future_status::ready);
    auto result = outcome_.get();
    EXPECT_TRUE(result.ok()) << result.error().text;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(HttpServer, LaunchFailures) {
    asio::io_context other;
    tcp::acceptor taken(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto taken_port = taken.local_endpoint().port();

    using Kind = LaunchError::Kind;
    struct Case {
        const char* name;
        layered::Table task;
        Kind kind;
        std::string text;
        int os_error;
        std::optional<std::string> address; ///< where it tried to listen, when it got that far
        std::uint16_t port;
    };
    const Case cases[] = {
        {"taken port",
         {{"port", taken_port}},
         Kind::bind,
         "binding failed: " + os_error_text(EADDRINUSE),
         EADDRINUSE,
         "127.0.0.1",
         taken_port},
        // A documentation address, which no machine has.
        {"foreign address",
         {{"address", "192.0.2.1"}, {"port", 9000}},
         Kind::bind,
         "binding failed: " + os_error_text(EADDRNOTAVAIL),
         EADDRNOTAVAIL,
         "192.0.2.1",
         9000},
        {"bad settings",
         {{"port", 70000}},
         Kind::settings,
         "failed to extract configuration",
         0,
         std::nullopt,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        make(c.task);
        launch();
        ASSERT_EQ(outcome_.wait_for(5s), std::future_status::ready);
        auto result = outcome_.get();
        ASSERT_FALSE(result.ok());
        const LaunchError& error = result.error();
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.text, c.text);
        EXPECT_EQ(error.os_error, c.os_error);
        ASSERT_EQ(error.endpoint.has_value(), c.address.has_value());
        if (c.address) {
            EXPECT_EQ(error.endpoint->address, *c.address);
            EXPECT_EQ(error.endpoint->ip, asio::ip::make_address(*c.address));
            EXPECT_EQ(error.endpoint->port, c.port);
        }
        EXPECT_EQ(port(), 0);
    }
}

TEST_F(HttpServer, BadSettingsFailTheLaunch) {
    make({{"keep_alive", "long"}});
    launch();
    ASSERT_EQ(outcome_.wait_for(5s), std::future_status::ready);
    auto result = outcome_.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "failed to extract configuration");
    EXPECT_TRUE(captured().contains("ERROR|ostrel::http|"));
    EXPECT_TRUE(captured().contains("keep_alive"));
}

} // namespace
} // namespace ostrel::http
