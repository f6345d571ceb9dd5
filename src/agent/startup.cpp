#include "agent/startup.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent/app_handle.hpp"
#include "agent/command_line.hpp"
#include "agent/config.hpp"
#include "agent/locations.hpp"
#include "agent/log_output.hpp"
#include "agent/login_item.hpp"
#include "agent/server_state.hpp"
#include "agent/service.hpp"
#include "agent/start_notice.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "layered/sources.hpp"
#include "platform/app_context.hpp"
#include "platform/descriptors.hpp"
#include "platform/event_loop.hpp"
#include "platform/executable.hpp"
#include "platform/opener.hpp"
#include "platform/runtime.hpp"
#include "platform/user_logs.hpp"
#include "platform/user_settings.hpp"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void exit_with_message(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::exit(2);
}

// A start that fails: the message on standard error, and where the desktop shows it when nobody
// reads standard error.
[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    tell_desktop(start_failed_title, message);
    std::exit(2);
}

[[noreturn]] void fatal(std::string_view message, const Error& error) {
    fatal(fmt::format("{}: {}", message, error.text));
}

// Writes `text` to `stream` and flushes it; a failed write (a full disk, a closed pipe) is a fatal
// error, so a caller that reads the output never takes a truncated text for the whole of it.
void print(std::FILE* stream, std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (!written || std::fflush(stream) != 0) {
        const int error = errno != 0 ? errno : EIO;
        exit_with_message(
            fmt::format("{}: write error: {}", command_line::command_name, os_error_text(error)));
    }
}

// How long the service's start waits for the start-up registration (see `run`).
constexpr std::chrono::seconds start_registration_patience{3};

boost::asio::awaitable<void> log_start_registration(boost::asio::awaitable<Result<void>> task) {
    const Result<void> registered = co_await std::move(task);
    if (!registered)
        log::error(log_target, "error while enabling auto launch: {}",
                   log::escaped(registered.error().text));
}

} // namespace

void handle_command_line(std::span<const std::string_view> arguments) {
    const command_line::CommandLine line = command_line::parse(arguments);
    switch (line.action) {
    case command_line::Action::run:
        return;
    case command_line::Action::help:
        print(stdout, command_line::help_text());
        std::exit(0);
    case command_line::Action::version:
        print(stdout, command_line::version_text());
        std::exit(0);
    case command_line::Action::reject:
        std::fputs(command_line::rejection_text(line.rejected).c_str(), stderr);
        std::exit(2);
    }
}

void run() {
    // First, before anything opens a file or a socket: a launcher may start the agent with a
    // standard descriptor closed, and the log file or a socket would then take its number.
    if (const Result<void> standard = platform::ensure_standard_descriptors(); !standard)
        fatal("error while building application", standard.error());
    // Idle connections must not run out of descriptors at a low default soft limit.
    const Result<unsigned long long> open_file_limit = platform::raise_open_file_limit();

    // A closed standard output or a vanished peer must not kill the agent: writes report EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor a log file at the file size limit: the write comes back short, and the log undoes it.
    std::signal(SIGXFSZ, SIG_IGN);

    // The working directory, environment and user are read once, for the agent's settings and the
    // HTTP layer's alike. Without a working directory there is simply no file layer.
    layered::ProcessInputs inputs = layered::ProcessInputs::read();
    // A desktop user's settings, whatever folder the agent starts in. Without a usable home there
    // is no such file.
    const platform::AppContext& context = platform::compiled_app_context();
    if (Result<fs::path> folder = platform::user_settings_folder(context.product_name))
        inputs.user_settings_folder = std::move(*folder);
    const Result<LoadedConfig> loaded = load(inputs);
    if (!loaded)
        fatal("error while getting configs", loaded.error());
    const Config& config = loaded->config;
    // Said at once, since no log exists yet (and the settings may turn it off); recorded again
    // once it does.
    for (const std::string& warning : loaded->warnings)
        log_output::warn_on_stderr(warning);

    const Result<fs::path> executable = platform::current_executable_path();
    if (!executable)
        fatal("error while getting executable file path", executable.error());

    // Every file location, resolved once here and handed down.
    Result<Locations> locations =
        resolve_locations(config, *executable, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (!locations)
        fatal(locations.error().text);

    const Result<log::Level> threshold = log_output::parse_threshold(config.log_level);
    if (!threshold)
        fatal("error while parsing log level", threshold.error());

    // Build: the login-item manager first, then the log output, so a failure leaves no log file
    // behind that nothing will write to.
    auto launcher = platform::make_platform_launcher();
    if (!launcher)
        fatal("error while building application", launcher.error());
    auto login_items =
        LoginItemManager::for_executable(*executable, context.product_name, std::move(*launcher));
    if (!login_items)
        fatal("error while building application", login_items.error());
    // A logs folder that cannot be written is no reason to stay down: the log moves to the
    // user's own folder, or to standard output alone. Nothing else moves.
    log_output::install(locations->logs_folder, platform::user_logs_folder(context.product_name),
                        context.product_name, *threshold);
    if (!open_file_limit)
        log::warn(log::app_target, "{}", open_file_limit.error().text);
    for (const std::string& warning : loaded->warnings)
        log::warn(log::app_target, "{}", log::escaped(warning));

    // The runtime lives until the process ends; nothing after this point returns.
    platform::Runtime& runtime = platform::runtime();

    // Registered before the service starts, as a rule. A first start on macOS may wait minutes
    // for the user to answer whether the agent may control System Events; pages are not left
    // without an agent that long: the service starts after a few seconds, and the registration
    // ends on its own (the login-item endpoints wait for it meanwhile).
    std::future<void> registration = boost::asio::co_spawn(
        runtime.executor(),
        log_start_registration((*login_items)->register_at_start(runtime.executor())),
        boost::asio::use_future);
    if (registration.wait_for(start_registration_patience) != std::future_status::ready)
        log::info(log::app_target,
                  "Still making the login item (macOS may be asking whether {} may control "
                  "System Events); serving meanwhile",
                  context.product_name);

    AppHandle handle(std::make_shared<const platform::AppContext>(context), *login_items,
                     platform::system_opener_program());
    log::debug(log::app_target, "app_location: {}", debug_quoted(locations->app_location.native()));
    auto stop = std::make_shared<StopRequest>();
    // A closed terminal ends the agent the way SIGTERM does, with its record and status 0.
    stop_on_hangup(runtime.executor(), stop);
    runtime.spawn(run_server(ServerState(std::move(handle), config, std::move(*locations)), stop,
                             std::move(inputs), loaded->file));

    platform::set_accessory_activation_policy();
    platform::opt_out_of_app_nap();
    platform::run_event_loop([stop](platform::RunEvent event) {
        if (event == platform::RunEvent::ready)
            log::info(log::app_target, "App Ready!");
        // Logout, shutdown or "Quit": the agent stops as SIGTERM stops it, whoever handles
        // SIGTERM; the request is never refused.
        if (event == platform::RunEvent::exit_requested) {
            log::info(log::app_target, "Asked to quit; shutting down");
            stop->request();
        }
    });
}

} // namespace ostrel::agent
