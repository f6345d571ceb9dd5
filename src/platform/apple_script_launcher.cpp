#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/apple_script.hpp"
#include "platform/login_launcher.hpp"
#include "platform/process.hpp"

namespace ostrel::platform {
namespace {

std::string system_events_script(std::string_view command) {
    return "tell application \"System Events\" to " + std::string(command);
}

/// The code point starting at `i` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80)
        return {byte, 1};
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    char32_t code_point = byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {code_point, length};
}

/// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [code_point, length] = decode_at(text, start);
        if (!is_white_space(code_point))
            break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t lead = end - 1;
        while ((static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        if (!is_white_space(decode_at(text, lead).first))
            break;
        end = lead;
    }
    return text.substr(start, end - start);
}

/// Whether the comma-separated list of login item names holds `name`.
bool lists_name(std::string_view output, std::string_view name) {
    if (!utf8::is_valid(output))
        output = {};
    for (std::size_t start = 0;;) {
        std::size_t comma = output.find(',', start);
        if (trim_white_space(output.substr(start, comma - start)) == name)
            return true;
        if (comma == std::string_view::npos)
            return false;
        start = comma + 1;
    }
}

/// Start failure: the system's text; unsuccessful end: the script's exit code (1 for a signal).
Result<void> script_result(const Result<ProcessOutcome>& outcome) {
    if (!outcome)
        return outcome.error();
    if (!outcome->success())
        return Error{"failed to execute apple script with status " +
                     std::to_string(outcome->exit_code.value_or(1))};
    return {};
}

// AppleScript's error numbers that the launcher acts on, as osascript ends its error line with
// them: "... execution error: <text> (-1728)".
constexpr int no_such_object = -1728;    // "Can't get login item ...": there is none
constexpr int automation_denied = -1743; // the user has not let this application control the target
// Errors that pass on their own, after which a script is run once more: System Events is not
// running yet (at login) or quit meanwhile, or the answer took too long (while macOS asks the user
// whether this application may control System Events, say).
constexpr int not_running = -600;        // "Application isn't running"
constexpr int connection_invalid = -609; // "Connection is invalid"
constexpr int timed_out = -1712;         // "AppleEvent timed out"

/// The number at the end of osascript's error line, if it has one. The output may be anything a
/// program wrote (not UTF-8, say): only ASCII is looked at.
std::optional<int> apple_script_error_number(std::string_view error_output) {
    std::string_view line = error_output;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
    if (const std::size_t last_line = line.find_last_of('\n'); last_line != std::string_view::npos)
        line.remove_prefix(last_line + 1);
    if (!line.ends_with(')'))
        return std::nullopt;
    const std::size_t open = line.rfind("(-");
    if (open == std::string_view::npos)
        return std::nullopt;
    const char* first = line.data() + open + 1;
    const char* last = line.data() + line.size() - 1;
    int number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc{} || end != last)
        return std::nullopt;
    return number;
}

std::optional<int> script_error_number(const Result<ProcessOutcome>& outcome) {
    if (!outcome || outcome->success())
        return std::nullopt;
    return apple_script_error_number(outcome->error_output);
}

bool ended_with(const Result<ProcessOutcome>& outcome, int error_number) {
    return script_error_number(outcome) == error_number;
}

bool passes_on_its_own(const Result<ProcessOutcome>& outcome) {
    switch (script_error_number(outcome).value_or(0)) {
    case not_running:
    case connection_invalid:
    case timed_out:
        return true;
    default:
        return false;
    }
}

/// Whether the listed paths of the items of one name are exactly `path` once: a single item that
/// opens it. System Events may end a folder's path (a bundle is one) with "/".
bool lists_only(std::string_view output, std::string_view path) {
    if (!utf8::is_valid(output))
        return false;
    std::string_view listed = trim_white_space(output);
    if (listed.size() > 1 && listed.ends_with('/'))
        listed.remove_suffix(1);
    return !path.empty() && listed == path;
}

class AppleScriptLauncher final : public LoginItemLauncher {
public:
    explicit AppleScriptLauncher(std::chrono::milliseconds retry_pause)
        : retry_pause_(retry_pause) {}

    boost::asio::awaitable<Result<void>> ensure(const LoginItem& item) override {
        const std::string name = apple_script_string(item.name);
        Result<ProcessOutcome> listed = co_await run_script(
            item.name, "get the path of every login item whose name is " + name);
        if (Result<void> ok = script_result(listed); !ok)
            co_return ok;
        if (lists_only(listed->output, item.path))
            co_return Result<void>{};
        // Several, or one that opens another copy of the application: start afresh. Output that
        // is not UTF-8 still names some item.
        const bool any_listed =
            !utf8::is_valid(listed->output) || !trim_white_space(listed->output).empty();
        if (any_listed) {
            Result<void> deleted = script_result(
                co_await run_script(item.name, "delete every login item whose name is " + name));
            if (!deleted)
                co_return deleted;
        }
        std::string command = "make login item at end with properties {name:" + name +
                              ",path:" + apple_script_string(item.path) +
                              ",hidden:" + (item.hidden ? "true" : "false") + "}";
        co_return script_result(co_await run_script(item.name, std::move(command)));
    }

    // Every item of the name, so no duplicate is left behind; none at all is already the wanted
    // state, whether System Events deletes nothing or reports that it cannot get the item.
    boost::asio::awaitable<Result<void>> remove(std::string_view name) override {
        std::string wanted(name);
        std::string command = "delete every login item whose name is " + apple_script_string(name);
        Result<ProcessOutcome> outcome = co_await run_script(wanted, std::move(command));
        if (ended_with(outcome, no_such_object))
            co_return Result<void>{};
        co_return script_result(outcome);
    }

    boost::asio::awaitable<Result<bool>> exists(std::string_view name) override {
        std::string wanted(name);
        Result<ProcessOutcome> outcome =
            co_await run_script(wanted, "get the name of every login item");
        if (!outcome)
            co_return outcome.error();
        // A failing listing means "not registered", not an error.
        if (!outcome->success())
            co_return false;
        co_return lists_name(outcome->output, wanted);
    }

private:
    // `app_name` is the name under which the user finds this application in the Automation list.
    // An error that passes on its own is tried once more after a short pause; a second one is
    // the script's answer.
    boost::asio::awaitable<Result<ProcessOutcome>> run_script(std::string app_name,
                                                              std::string command) {
        const std::vector<std::string> arguments{"-e", system_events_script(command)};
        Result<ProcessOutcome> outcome = co_await run_program("osascript", arguments, true);
        if (passes_on_its_own(outcome)) {
            log::debug(log::app_target,
                       "a login-item script met AppleScript error {}, which passes on its own; "
                       "trying once more in {} ms",
                       *script_error_number(outcome), retry_pause_.count());
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                            retry_pause_);
            co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            outcome = co_await run_program("osascript", arguments, true);
        }
        note_automation_permission(app_name, outcome);
        co_return outcome;
    }

    // Without the Automation permission every script fails alike, and the failures that callers
    // log (or, for the health check, do not) say nothing of the cause. One record says what to
    // allow and where; it is written again only after a script has got through in between, so
    // a page polling the health check cannot flood the log.
    void note_automation_permission(std::string_view app_name,
                                    const Result<ProcessOutcome>& outcome) {
        if (!outcome)
            return;
        if (!ended_with(outcome, automation_denied)) {
            if (outcome->success())
                denial_reported_.store(false);
            return;
        }
        if (denial_reported_.exchange(true))
            return;
        log::error(log::app_target,
                   "System Events refused to run a login-item script: this application may not "
                   "control it (error {}). Allow it in System Settings › Privacy & Security › "
                   "Automation: turn on System Events under {} (on macOS 11 and 12: System "
                   "Preferences › Security & Privacy › Privacy › Automation)",
                   automation_denied, log::escaped(app_name));
    }

    const std::chrono::milliseconds retry_pause_;
    std::atomic<bool> denial_reported_{false};
};

} // namespace

std::unique_ptr<LoginItemLauncher>
make_apple_script_launcher(std::chrono::milliseconds retry_pause) {
    return std::make_unique<AppleScriptLauncher>(retry_pause);
}

} // namespace ostrel::platform
