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

/// The multi-threaded asynchronous runtime: one control thread, for work that must go on whatever
/// else waits (accepting, signals, the shutdown), and worker threads, one per core the process may
/// run on. Each thread runs an event loop of its own, so what one connection does never waits on a
/// lock another thread holds. Stops and joins its threads when destroyed.
class Runtime {
public:
    /// `workers` worker threads; 0: one per usable core.
    explicit Runtime(unsigned workers = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    /// The control thread's executor.
    boost::asio::any_io_executor executor() const { return control_; }
    /// The workers' executors; each is run by one thread.
    const std::vector<boost::asio::any_io_executor>& workers() const { return workers_; }

    /// Starts `task` on the control thread and leaves it to run on its own.
    template <class Awaitable>
    void spawn(Awaitable task) {
        boost::asio::co_spawn(executor(), std::move(task), boost::asio::detached);
    }

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_; // the control's first
    std::vector<WorkGuard> work_;
    boost::asio::any_io_executor control_;
    std::vector<boost::asio::any_io_executor> workers_;
    std::vector<std::thread> threads_;
};

/// The process's runtime, created on first use; it lives until the process ends.
Runtime& runtime();

/// How many cores this process may run on (its affinity, where the system has one), at least 1.
unsigned usable_cores();

} // namespace ostrel::platform
