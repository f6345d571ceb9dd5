#include "server/server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http/server.hpp"
#include "log.hpp"
#include "log_output.hpp"
#include "server/cors.hpp"
#include "server/port_owner.hpp"
#include "server/routes.hpp"
#include "server_state.hpp"

namespace ostrel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the agent waits for a health-check answer from whatever holds its port.
constexpr auto port_probe_limit = 1s;

// The HTTP layer reports a failed bind as "binding failed: <text> (os error N)".
bool port_taken(const Error& error) {
    return error.text.starts_with("binding failed: ") &&
           error.text.ends_with(fmt::format("(os error {})", EADDRINUSE));
}

// The log file as an absolute path without "..", so the operator can open it as shown.
fs::path shown_path(const fs::path& path) {
    std::error_code ec;
    fs::path shown = fs::weakly_canonical(path, ec);
    return ec ? path : shown;
}

// Ends the process at once: the log has already written its records, and the main thread's event
// loop and the other tasks are not waited for.
[[noreturn]] void finish(const Result<void>& outcome, const layered::Table& task_settings,
                         const http::ConfigSources& sources) {
    if (outcome) {
        log::info(log::app_target, "OK .....");
        std::_Exit(0);
    }
    log::error(log::app_target, "Err: {}", outcome.error().text);
    if (port_taken(outcome.error())) {
        // The launch got as far as binding, so the settings extract as they did then.
        if (const auto settings = http::extract_settings(task_settings, sources)) {
            const auto answer =
                probe_health_check(settings->address, settings->port, port_probe_limit);
            log::error(log::app_target, "{}",
                       port_owner_text(settings->address, settings->port, answer));
        }
    }
    std::_Exit(1);
}

} // namespace

boost::asio::awaitable<void> run_server(ServerState state) {
    const Config config = state.custom_config();
    const platform::AppContext& context = state.app_handle.context();
    const std::string version = context.version.value_or("0.0.0");
    const fs::path log_file = shown_path(logs_folder(config, state.app_location) /
                                         log_output::log_file_name(context.product_name));

    const layered::Table task_settings{
        {"address", "127.0.0.1"}, {"port", config.server_port}, {"log_level", "off"}};
    const http::ConfigSources sources = http::ConfigSources::from_process();
    http::Server server(co_await boost::asio::this_coro::executor, task_settings, sources);
    server.mount(
        routes(std::make_shared<const ServerState>(std::move(state)), server.shutdown_handle()));
    server.register_catcher(default_catcher);
    server.attach(Cors::response_hook());
    server.on_listening([version, log_file](const std::string& address, std::uint16_t port) {
        log::info(log::app_target, "{}", listening_text(address, port, version, log_file));
    });
    finish(co_await server.launch(), task_settings, sources);
}

std::string listening_text(std::string_view address, std::uint16_t port, std::string_view version,
                           const std::filesystem::path& log_file) {
    // An IPv6 address goes between brackets in a URL.
    const bool bracket = address.find(':') != std::string_view::npos;
    return fmt::format("Listening on http://{}{}{}:{} (version {}, log {})", bracket ? "[" : "",
                       address, bracket ? "]" : "", port, version, log_file.string());
}

http::Response default_catcher(unsigned status, const http::Request& request) {
    return http::Response::text(
        status, fmt::format("{} {} ({})", status, reason_phrase(status), request.target));
}

std::string_view reason_phrase(unsigned status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    }
    if (status >= 100 && status <= 199)
        return "Informational";
    if (status >= 200 && status <= 299)
        return "Success";
    if (status >= 300 && status <= 399)
        return "Redirection";
    if (status >= 400 && status <= 499)
        return "Client Error";
    if (status >= 500 && status <= 599)
        return "Server Error";
    return "Unknown";
}

} // namespace ostrel::server
