#include "platform/runtime.hpp"

#include <algorithm>

namespace ostrel::platform {

Runtime::Runtime(unsigned threads) {
    const unsigned count =
        threads > 0 ? threads : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
        // One thread per context: Asio may then skip the work of waking other threads.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        executors_.push_back(contexts_.back()->get_executor());
    }
    workers_.reserve(count);
    for (auto& context : contexts_)
        workers_.emplace_back([&io = *context] { io.run(); });
}

Runtime::~Runtime() {
    work_.clear();
    for (auto& context : contexts_)
        context->stop();
    for (std::thread& worker : workers_)
        worker.join();
    // First first: a pending accept on the first context can hold a socket of another.
    for (auto& context : contexts_)
        context.reset();
}

Runtime& runtime() {
    static Runtime* const process_runtime =
        new Runtime(); // never destroyed: workers run to the end
    return *process_runtime;
}

} // namespace ostrel::platform
