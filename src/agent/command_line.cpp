/*
 * Turns the agent's arguments into one action and builds the texts printed for help, version and a
 * rejected argument. `parse` keeps the first understood option but returns at once on any argument
 * it does not know. `help_text` fills one positional format string from live sources: each setting
 * in the schema with its default, the endpoint table, the log file name and its size bounds, and
 * this user's settings file. `append_wrapped` lays out the settings and endpoint tables so each
 * description starts in a fixed column, and the column plus width chosen per table keeps every
 * line within 80 characters.
 */
#include "agent/command_line.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/config.hpp"
#include "agent/locations.hpp"
#include "agent/log_output.hpp"
#include "agent/routes.hpp"
#include "base/text.hpp"
#include "platform/app_context.hpp"
#include "platform/build_facts.hpp"
#include "platform/user_settings.hpp"

namespace ostrel::agent::command_line {
namespace {

// Appends `head` and then `text` wrapped into the column from `column` to `column + width`, on
// the same line while `head` leaves room, at the last space that fits, or else after the last
// comma (a JSON answer).
void append_wrapped(std::string& lines, std::string line, std::string_view text, std::size_t column,
                    std::size_t width) {
    // A head too long for its column gets a line of its own.
    if (line.size() + 2 > column) {
        // The head needs two spaces before the column. With column 30, a 29-character head fails
        // (29 + 2 > 30), so it is written alone and its text starts on the next line, padded to
        // the column.
        lines.append(line).append("\n");
        line.clear();
    }
    // Each pass writes one line holding at most `width` characters of text. A text that already
    // fits is written whole in one pass.
    while (!text.empty()) {
        std::size_t end = text.size();
        std::size_t next = end;
        if (end > width) {
            // `rfind` with position `width` looks at indices 0 to `width`, so a space exactly at
            // `width` still gives a chunk of exactly `width` characters. That space is dropped by
            // starting the next chunk after it.
            const std::size_t space = text.rfind(' ', width);
            // The comma stays in the chunk (`end = comma + 1`), so the search stops one place
            // earlier to keep the chunk within `width`.
            const std::size_t comma = text.rfind(',', width - 1);
            if (space != std::string_view::npos) {
                end = space;
                next = space + 1;
            } else {
                // A chunk with neither a space nor a comma in reach is cut hard at `width`
                // characters.
                end = comma == std::string_view::npos ? width : comma + 1;
                next = end;
            }
        }
        // The head is padded with spaces up to the column; it is never longer here because of the
        // check above. Continuation lines start empty, so they are all padding.
        line.resize(column, ' ');
        line.append(text.substr(0, end));
        lines.append(line).append("\n");
        line.clear();
        // After a space break `next` skips the space, so a continuation line never starts with
        // one. After a comma or a hard cut, nothing is skipped.
        text.remove_prefix(next);
    }
}

// The endpoint list of the help: each path with its query in one column, its summary wrapped in
// the next.
std::string endpoint_lines() {
    // Heads of two spaces plus path and query; column 30 plus width 46 gives at most 76
    // characters.
    std::string lines;
    for (const Endpoint& endpoint : endpoint_table())
        append_wrapped(lines, fmt::format("  {}{}", endpoint.path, endpoint.query),
                       endpoint.summary, 30, 46);
    return lines;
}

// The settings of the help: each key, its default ("(unset)" for none) and what it is.
std::string setting_lines() {
    std::string lines;
    // The defaults are shown through each setting's own writer, so the help shows exactly what the
    // defaults layer holds.
    const Config defaults;
    for (const layered::Setting<Config>& setting : settings_schema()) {
        const layered::Value value = setting.write(defaults);
        // A null from the writer, meaning an unset optional, is shown as "(unset)".
        std::string shown = "(unset)";
        // Text is shown without JSON quotes, while numbers and lists are serialised as JSON, so
        // the default port prints as the digits alone.
        if (value.is_string())
            shown = std::string(value.get_string());
        else if (!value.is_null())
            shown = boost::json::serialize(value);
        // Two spaces plus a key padded to 29 put the value at column 31. The help text starts at
        // column 45 with width 35, which ends at 80.
        append_wrapped(lines, fmt::format("  {:<29}{}", setting.key, shown), setting.help, 45, 35);
    }
    return lines;
}

} // namespace

CommandLine parse(std::span<const std::string_view> arguments) {
    CommandLine line;
    for (const std::string_view argument : arguments) {
        // An argument only needs to start with "-psn_" to be skipped; "-psn" or "x-psn_1" is
        // rejected.
        if (argument.starts_with("-psn_"))
            continue;
        // Anything but the three exact spellings stays `reject`.
        Action action = Action::reject;
        if (argument == "-h" || argument == "--help")
            action = Action::help;
        else if (argument == "--version")
            action = Action::version;
        // The first unknown argument ends the parse and is returned as the rejected text, whatever
        // options came before or after it.
        if (action == Action::reject)
            return {Action::reject, std::string(argument)};
        // Only the first understood option sets the action; later ones are still checked but
        // change nothing. For example, "--version --help" gives `version`.
        if (line.action == Action::run)
            line.action = action;
    }
    return line;
}

std::string help_text() {
    // Default-constructed settings supply the log folder and desktop state file shown under Files.
    const Config defaults;
    const platform::AppContext& context = platform::compiled_app_context();
    // The log file name is derived from the compiled product name.
    const std::string log_file = log_output::log_file_name(context.product_name);
    std::string base_lines;
    // The "base" entry uses column 16 to line up with the Files entries, and 16 + 62 = 78 stays
    // within 80.
    append_wrapped(base_lines, "  base",
                   fmt::format("where relative locations start while location_base_path is "
                               "unset: {}",
                               keeps_files_per_user()
                                   ? "$XDG_DATA_HOME/ostrel (default ~/.local/share/ostrel)"
                                   : "the folder that holds the application bundle, or else "
                                     "the executable's folder"),
                   16, 62);
    // This user's own settings file, where a desktop user's settings go whatever folder the agent
    // starts in.
    const Result<std::filesystem::path> settings_folder =
        platform::user_settings_folder(context.product_name);
    // A failed lookup still yields a line, showing the reason in parentheses, so help never fails
    // for want of a home folder.
    const std::string settings_file = settings_folder
                                          ? (*settings_folder / "App.toml").native()
                                          : "(none: " + settings_folder.error().text + ")";
    // The arguments are bound by index, not order. {9} is the settings file, {1} the settings
    // table, {6} the base entry and {8} the endpoints. {3:<13} pads the state file to 13 so, after
    // two spaces and one more, its description starts at column 16 like the others.
    return fmt::format(
        R"(Usage: {0} [-h | --help | --version]

{0} is a background agent for the user's desktop, with no window. It serves
a small HTTP/1.1 JSON interface on 127.0.0.1 that web pages in the user's
browser call to check that the agent runs, to open the companion desktop
application for a signed-in user, and to switch start at login. Each start
registers it to start at login again (a login item on macOS, an XDG autostart
entry on Linux). When standard error is not a terminal (started from the
menu or at login), a start that fails or finds the user's agent already
running is also shown as a desktop notification.

Options:
  -h, --help     print this help and exit
      --version  print the version and exit

Settings: write them, one per line (server_port = 42951), in this user's file
  {9}
(make the folder if it is missing). An App.toml found from the working folder
upwards is read instead of it; environment variables OSTREL_<NAME> (any
letter case; e.g. OSTREL_SERVER_PORT=42951) override either. A bad setting
stops the agent with exit status 2 before it opens any socket or file.
{1}
Files:
  App.toml      the agent's settings: the first found from the working folder
                upwards, else the one in this user's folder above; only one
                that belongs to the user or root and that no one else may
                write (others are named on standard error and passed over)
  Http.toml     the HTTP server's own settings, found the same way (or the
                file named by OSTREL_HTTP_CONFIG); OSTREL_HTTP_<KEY> variables
                override it, so OSTREL_HTTP_PORT moves the service elsewhere
  {3:<13} the desktop state file, written by the desktop application
                and read afresh on every /can-open and /open-url
  {2}/{4}
                the log file, held by the running agent; at start, one over
                {5} bytes that no other agent holds starts over; while
                running, it starts over before it passes {7}
                bytes. When it cannot be written there, the log goes to the
                user's own logs folder, or else to standard output alone;
                its first line says why. Its "Listening on" line names the
                settings files obeyed
{6}
Log: each line goes to the log file and to standard output, in UTC, as
  [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
The agent's own lines (target "app") are written down to log_level, other
lines only at ERROR. Errors before the log is open go to standard error.

Endpoints (GET or HEAD, which answers the same without a body). Each answers
200 with one JSON object; false means the action failed, and the reason is a
debug line in the log. The answers that are not 200, in plain text: 403 to
pages whose origin allowed_origins leaves out and, on Linux, to other users'
programs (nothing is done); 400 to a request that cannot be parsed; 404 to
other paths and methods; 500 if an endpoint fails unexpectedly.
{8}
Exit status: 0 after /shutdown, SIGINT, SIGTERM or SIGHUP (a closed terminal;
use setsid or nohup to outlive it), and when this user's agent already runs
(the start ends, that agent goes on); 1 when the HTTP service fails (for
example when another program or another user's agent has the port); 2 when
the agent cannot start (a bad setting or argument, no folder for its files).
)",
        command_name, setting_lines(), defaults.logs_dir_location,
        defaults.desktop_state_file_location, log_file, log_output::max_file_size, base_lines,
        log_output::running_file_bound, endpoint_lines(), settings_file);
}

// The command name, one space and the build's version, ending with a line break.
std::string version_text() {
    return fmt::format("{} {}\n", command_name, platform::build_facts::version);
}

// {0} is used twice, in the message and in the hint. `debug_quoted` puts the argument in quotes
// and escapes control characters and quotes so it stays on one line.
std::string rejection_text(std::string_view argument) {
    return fmt::format("{0}: unknown argument {1}\nTry '{0} --help'.\n", command_name,
                       debug_quoted(argument));
}

} // namespace ostrel::agent::command_line
