#include "http/shutdown.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "http/common.hpp"
#include "http/session.hpp"

namespace ostrel::http::detail {

namespace asio = boost::asio;

// After grace + mercy, connections that have not gone within this time make the shutdown fail.
constexpr auto cut_timeout = std::chrono::seconds(1);

void ShutdownTrigger::trip() {
    std::vector<std::function<void()>> to_wake;
    {
        std::lock_guard lock(mutex_);
        if (tripped_)
            return;
        tripped_ = true;
        to_wake.swap(wakers_);
    }
    for (auto& wake : to_wake)
        wake();
}

bool ShutdownTrigger::tripped() const {
    std::lock_guard lock(mutex_);
    return tripped_;
}

void ShutdownTrigger::on_trip(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        if (!tripped_) {
            wakers_.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

std::uint64_t ConnectionRegistry::add(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    connections_.emplace(id, std::move(connection));
    peak_ = std::max(peak_, connections_.size());
    return id;
}

void ConnectionRegistry::remove(std::uint64_t id) {
    std::function<void()> wake;
    std::function<void()> burst_over;
    {
        std::lock_guard lock(mutex_);
        if (connections_.erase(id) == 0)
            return;
        if (peak_ >= burst_size && connections_.size() <= burst_size / 4) {
            peak_ = connections_.size();
            burst_over = on_burst_end_;
        }
        if (connections_.empty()) {
            wake = std::move(on_empty_);
            on_empty_ = nullptr;
        }
    }
    if (burst_over)
        burst_over();
    if (wake)
        wake();
}

void ConnectionRegistry::on_burst_end(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    on_burst_end_ = std::move(call);
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void ConnectionRegistry::for_each(const std::function<void(std::uint64_t, Connection&)>& action) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, connection] : connections_)
        asio::post(connection->socket.get_executor(),
                   [id = id, connection = connection, action] { action(id, *connection); });
}

void ConnectionRegistry::close_idle() {
    for_each([](std::uint64_t, Connection& connection) {
        // A request whose first bytes have arrived but not yet been read is in progress.
        if (connection.idle && !connection.has_unread_bytes())
            connection.close();
    });
}

asio::awaitable<bool>
ConnectionRegistry::wait_until_empty(asio::any_io_executor control,
                                     std::chrono::steady_clock::duration limit) {
    auto timer = std::make_shared<asio::steady_timer>(control, limit);
    {
        std::lock_guard lock(mutex_);
        if (connections_.empty())
            co_return true;
        // Posted, so the cancel runs on `control` after this coroutine has started waiting.
        on_empty_ = [control, timer] {
            asio::post(control, [timer] { timer->cancel(); });
        };
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    on_empty_ = nullptr;
    co_return connections_.empty();
}

asio::awaitable<Result<void>> ConnectionRegistry::drain(asio::any_io_executor control,
                                                        const ShutdownSettings& settings) {
    // Idle connections close now; busy ones close after their answer.
    begin_draining();
    close_idle();
    if (co_await wait_until_empty(control, settings.grace))
        co_return Result<void>();
    log::info(log_target, "Grace period over; {} connection(s) left", size());
    if (co_await wait_until_empty(control, settings.mercy))
        co_return Result<void>();

    // Cut the rest: a connection counts as gone once its socket is closed, even if its handler
    // is still suspended.
    log::info(log_target, "Mercy period over; cutting {} connection(s)", size());
    for_each([this](std::uint64_t id, Connection& connection) {
        connection.close();
        remove(id);
    });
    if (co_await wait_until_empty(control, cut_timeout))
        co_return Result<void>();
    co_return Error{"shutdown failed"};
}

} // namespace ostrel::http::detail
