#pragma once

#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ostrel::platform {

/// The multi-threaded asynchronous runtime: one worker thread per core, at least two. Lives until
/// the process ends.
class Runtime {
public:
    Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    /// Starts `task` on the workers and leaves it to run on its own.
    template <class Awaitable>
    void spawn(Awaitable task) {
        boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

} // namespace ostrel::platform
