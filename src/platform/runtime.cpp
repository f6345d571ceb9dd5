#include "platform/runtime.hpp"

namespace ostrel::platform {

Runtime::Runtime(unsigned workers) {
    const unsigned count = 1 + (workers > 0 ? workers : usable_cores());
    for (unsigned i = 0; i < count; ++i) {
        // One thread per context: Asio may then skip the work of waking other threads.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        if (i == 0)
            control_ = contexts_.back()->get_executor();
        else
            workers_.push_back(contexts_.back()->get_executor());
    }
    threads_.reserve(count);
    for (auto& context : contexts_)
        threads_.emplace_back([&io = *context] { io.run(); });
}

Runtime::~Runtime() {
    work_.clear();
    for (auto& context : contexts_)
        context->stop();
    for (std::thread& thread : threads_)
        thread.join();
    // The control's first: a pending accept on it can hold a socket of a worker.
    for (auto& context : contexts_)
        context.reset();
}

Runtime& runtime() {
    static Runtime* const process_runtime =
        new Runtime(); // never destroyed: threads run to the end
    return *process_runtime;
}

} // namespace ostrel::platform
