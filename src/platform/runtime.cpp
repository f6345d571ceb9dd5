#include "platform/runtime.hpp"

#include <algorithm>

namespace ostrel::platform {

Runtime::Runtime()
    : work_(boost::asio::make_work_guard(io_)) {
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_)
        worker.join();
}

} // namespace ostrel::platform
