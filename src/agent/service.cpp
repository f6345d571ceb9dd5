#include "agent/service.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/bind_failure.hpp"
#include "agent/cors.hpp"
#include "agent/local_peers.hpp"
#include "agent/log_output.hpp"
#include "agent/routes.hpp"
#include "agent/server_state.hpp"
#include "agent/start_notice.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/server.hpp"
#include "platform/build_facts.hpp"
#include "platform/memory.hpp"
#include "platform/runtime.hpp"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log file as an absolute path without "..", so the operator can open it as shown.
fs::path shown_path(const fs::path& path) {
    std::error_code ec;
    fs::path shown = fs::weakly_canonical(path, ec);
    return ec ? path : shown;
}

// How long the last records may take to reach a console that is slow to read them.
constexpr auto console_drain_limit = 500ms;

// Ends the process at once: the log file has already got its records, and the main thread's event
// loop and the other tasks are not waited for.
[[noreturn]] void exit_with(int status) {
    log::drain_for(console_drain_limit);
    std::_Exit(status);
}

[[noreturn]] void finish(const Result<void, http::LaunchError>& outcome) {
    if (outcome) {
        log::info(log::app_target, "OK .....");
        exit_with(0);
    }
    const http::LaunchError& failure = outcome.error();
    const std::optional<BindFailure> bind_failure = explain_bind_failure(failure);
    if (bind_failure && bind_failure->own_agent_serves) {
        log::info(log::app_target, "{}", log::escaped(bind_failure->text));
        tell_desktop(already_running_title, bind_failure->text);
        exit_with(0);
    }
    // The failure may quote settings (the HTTP layer's own) or system texts. Each line goes to
    // standard error too: an agent started at login has nobody reading its standard output, and
    // the log may be off or elsewhere.
    log::error(log::app_target, "Err: {}", log::escaped(failure.text));
    std::string told = failure.text;
    if (failure.kind == http::LaunchError::Kind::settings && !failure.detail.empty())
        told += ": " + failure.detail;
    log_output::error_on_stderr(told);
    if (bind_failure) {
        log::error(log::app_target, "{}", log::escaped(bind_failure->text));
        log_output::error_on_stderr(bind_failure->text);
        told += ". " + bind_failure->text;
    }
    // A failed shutdown ends an agent that served: that start did not fail.
    if (failure.kind != http::LaunchError::Kind::shutdown)
        tell_desktop(start_failed_title, told);
    exit_with(1);
}

} // namespace

boost::asio::awaitable<void> run_server(ServerState state, std::shared_ptr<StopRequest> stop,
                                        layered::ProcessInputs inputs,
                                        std::optional<fs::path> settings_file) {
    const std::string version(platform::build_facts::version);
    std::optional<fs::path> log_file = log_output::installed_log_file();
    if (log_file)
        log_file = shown_path(*log_file);

    const std::unique_ptr<http::Server> server =
        make_service(std::move(state), platform::runtime(), std::move(inputs));
    stop->connect(server->shutdown_handle());
    // Pages look for the agent at its port: "any free port" would hide it.
    server->require_fixed_port();
    server->on_listening([version, log_file, settings_file](const http::Listening& listening) {
        std::vector<fs::path> settings_files;
        for (const auto& file : {settings_file, listening.settings_file})
            if (file)
                settings_files.push_back(shown_path(*file));
        log::info(
            log::app_target, "{}",
            listening_text(listening.address, listening.port, version, log_file, settings_files));
    });
    // Like the warnings about App.toml: on standard error while starting, and in the log.
    server->on_settings_warning([](const std::string& warning) {
        log_output::warn_on_stderr(warning);
        log::warn(log::app_target, "{}", log::escaped(warning));
    });
    finish(co_await server->launch());
}

layered::Table task_settings(const Config& config) {
    return {{"address", "127.0.0.1"}, {"port", config.server_port}, {"log_level", "off"}};
}

std::unique_ptr<http::Server> make_service(ServerState state, const platform::Runtime& runtime,
                                           layered::ProcessInputs inputs) {
    auto server =
        std::make_unique<http::Server>(runtime.executor(), runtime.workers(),
                                       task_settings(state.custom_config()), std::move(inputs));
    server->mount(
        routes(std::make_shared<const ServerState>(std::move(state)), server->shutdown_handle()));
    server->register_catcher(default_catcher);
    // Loopback is open to every local user: only the user's own programs (and root's) act.
    if (auto admission = local_peer_admission())
        server->admit_connections(std::move(*admission));
    server->attach(Cors::response_hook());
    server->on_burst_end(platform::release_free_memory);
    return server;
}

std::string listening_text(std::string_view address, std::uint16_t port, std::string_view version,
                           const std::optional<std::filesystem::path>& log_file,
                           const std::vector<std::filesystem::path>& settings_files) {
    // An IPv6 address goes between brackets in a URL. Address and files come from settings:
    // escaped, so they stay on this one line.
    const bool bracket = address.find(':') != std::string_view::npos;
    const std::string log = log_file ? "log " + escape_controls(log_file->native()) : "no log file";
    std::string settings = settings_files.empty() ? "no settings file" : "settings from ";
    for (std::size_t i = 0; i < settings_files.size(); ++i)
        settings.append(i == 0 ? "" : " and ").append(escape_controls(settings_files[i].native()));
    return fmt::format("Listening on http://{}{}{}:{} (version {}, {}, {})", bracket ? "[" : "",
                       escape_controls(address), bracket ? "]" : "", port, version, log, settings);
}

http::Response default_catcher(unsigned status, const http::Request& request) {
    std::string body = std::to_string(status);
    body.append(" ").append(http::reason_phrase(status)).append(" (");
    body.append(request.target).append(")");
    return http::Response::text(status, std::move(body));
}

} // namespace ostrel::agent
