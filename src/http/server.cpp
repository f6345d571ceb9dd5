#include "http/server.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "http/listener.hpp"
#include "http/session.hpp"
#include "http/shutdown.hpp"

namespace ostrel::http {

namespace asio = boost::asio;

Shutdown::Shutdown(std::shared_ptr<detail::ShutdownTrigger> trigger)
    : trigger_(std::move(trigger)) {}

void Shutdown::trigger() const {
    trigger_->trip();
}

bool Shutdown::triggered() const {
    return trigger_->tripped();
}

struct Server::Impl {
    Impl(asio::any_io_executor control_, std::vector<asio::any_io_executor> workers_,
         layered::Table task_settings_, layered::ProcessInputs inputs_)
        : control(std::move(control_))
        , workers(workers_.empty() ? std::vector{control} : std::move(workers_))
        , task_settings(std::move(task_settings_))
        , inputs(std::move(inputs_)) {}

    asio::any_io_executor control;
    std::vector<asio::any_io_executor> workers;
    layered::Table task_settings;
    layered::ProcessInputs inputs;
    std::shared_ptr<detail::ServerCore> core = std::make_shared<detail::ServerCore>();
    std::shared_ptr<detail::ShutdownTrigger> trigger = std::make_shared<detail::ShutdownTrigger>();
    std::function<void(const Listening&)> on_listening;
    std::uint16_t lowest_port = 0;
    std::function<void(const std::string&)> on_settings_warning;
    // Kept as long as the server, not just the run: destroying the set gives the signals back
    // their default action, and a SIGTERM between the end of the run and the caller's exit would
    // then kill the process instead of changing nothing.
    std::shared_ptr<asio::signal_set> signals;

    asio::awaitable<Result<void, LaunchError>> run();
};

namespace {

// Waits on `executor` until `trigger` trips (from any thread).
asio::awaitable<void> wait_for(detail::ShutdownTrigger& trigger, asio::any_io_executor executor) {
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    trigger.on_trip([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

} // namespace

asio::awaitable<Result<void, LaunchError>> Server::Impl::run() {
    auto settings = extract_settings(task_settings, inputs, lowest_port);
    if (!settings) {
        log::error(log_target, "Configuration: {}", log::escaped(settings.error().text));
        co_return LaunchError{.kind = LaunchError::Kind::settings,
                              .text = "failed to extract configuration",
                              .detail = settings.error().text};
    }
    for (const std::string& warning : settings->warnings) {
        if (on_settings_warning)
            on_settings_warning(warning);
        else
            log::warn(log_target, "Configuration: {}", log::escaped(warning));
    }
    core->keep_alive = settings->keep_alive;
    core->responder.ident = settings->ident;

    // Signals first: from the moment the port accepts a connection, a client may also send one,
    // and it must stop the server, not kill the process.
    signals = detail::watch_signals(control, settings->shutdown, trigger);
    auto acceptor = detail::listen_on(control, settings->listen);
    if (!acceptor)
        co_return acceptor.error();
    boost::system::error_code ignored;
    const auto port = (*acceptor)->local_endpoint(ignored).port();
    const std::string& address = settings->listen.address;
    log::info(log_target, "Listening on {}:{}", address, port);
    if (on_listening)
        on_listening(Listening{address, port, settings->file});
    asio::co_spawn(control, detail::accept_loop(*acceptor, workers, core), asio::detached);

    co_await wait_for(*trigger, control);
    log::info(log_target, "Shutdown requested");
    (*acceptor)->close(ignored);
    if (signals)
        signals->cancel(ignored);
    auto drained = co_await core->connections.drain(control, settings->shutdown);
    if (!drained)
        co_return LaunchError{LaunchError::Kind::shutdown, drained.error().text, settings->listen};
    co_return Result<void, LaunchError>();
}

Server::Server(asio::any_io_executor control, std::vector<asio::any_io_executor> workers,
               layered::Table task_settings, layered::ProcessInputs inputs)
    : impl_(std::make_shared<Impl>(std::move(control), std::move(workers), std::move(task_settings),
                                   std::move(inputs))) {
    // At once, on the tripping thread: the drain starts later on the control thread, and a
    // request that trips the shutdown must find its connection closing when it is answered. A
    // weak hold: the core's routes may hold the trigger.
    impl_->trigger->on_trip([core = std::weak_ptr(impl_->core)] {
        if (const auto held = core.lock())
            held->connections.begin_draining();
    });
}

Server::~Server() = default;

void Server::mount(std::vector<Route> routes) {
    for (auto& route : routes)
        impl_->core->responder.routes.push_back(std::move(route));
}

void Server::register_catcher(Catcher catcher) {
    impl_->core->responder.catcher = std::move(catcher);
}

void Server::attach(ResponseHook hook) {
    impl_->core->responder.hooks.push_back(std::move(hook));
}

void Server::on_listening(std::function<void(const Listening&)> call) {
    impl_->on_listening = std::move(call);
}

void Server::require_fixed_port() {
    impl_->lowest_port = 1;
}

void Server::admit_connections(ConnectionAdmission admission) {
    impl_->core->admission = std::move(admission);
}

void Server::on_settings_warning(std::function<void(const std::string&)> call) {
    impl_->on_settings_warning = std::move(call);
}

void Server::on_burst_end(std::function<void()> call) {
    impl_->core->connections.on_burst_end(std::move(call));
}

Shutdown Server::shutdown_handle() const {
    return Shutdown(impl_->trigger);
}

asio::awaitable<Result<void, LaunchError>> Server::launch() {
    auto impl = impl_;
    try {
        co_return co_await asio::co_spawn(impl->control, impl->run(), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return LaunchError{LaunchError::Kind::shutdown,
                              std::string("shutdown failed: ") + e.what()};
    }
}

} // namespace ostrel::http
