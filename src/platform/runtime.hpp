#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ostrel::platform {

/// The multi-threaded asynchronous runtime: one worker thread per core, at least two. Each worker
/// runs an event loop of its own, so what one connection does never waits on a lock another
/// thread holds. Stops and joins its workers when destroyed.
class Runtime {
public:
    /// `threads` workers; 0: one per core, at least two.
    explicit Runtime(unsigned threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    /// The first worker's executor.
    boost::asio::any_io_executor executor() const { return executors_.front(); }
    /// Every worker's executor, the first first; each is run by one thread.
    const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }

    /// Starts `task` on the first worker and leaves it to run on its own.
    template <class Awaitable>
    void spawn(Awaitable task) {
        boost::asio::co_spawn(executor(), std::move(task), boost::asio::detached);
    }

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> work_;
    std::vector<boost::asio::any_io_executor> executors_;
    std::vector<std::thread> workers_;
};

/// The process's runtime, created on first use; it lives until the process ends.
Runtime& runtime();

} // namespace ostrel::platform
