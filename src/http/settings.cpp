/*
 * Turns the HTTP layer's configuration into a Settings value. A table of rows pairs each key with
 * a writer and a reader. The writer turns a Settings field into a layered Value, and the reader
 * checks a found Value and stores it into Settings. The layered library uses these rows for the
 * defaults table, the list of known keys and the final extraction. extract_settings reads the file
 * and the environment, turns the release defaults into a table and stacks the layers from weakest
 * to strongest. It then extracts one Settings from the merged result and attaches the source
 * warnings and the chosen file. Readers report a bad value by returning an Error that names the
 * key and the value's origin.
 */
#include "http/settings.hpp"

#include <algorithm>
#include <csignal>
#include <limits>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "layered/environment.hpp"

namespace ostrel::http {
namespace {

// Upper bound for second counts: keeps timer arithmetic (in nanoseconds) far from overflow.
constexpr std::int64_t max_seconds = std::numeric_limits<std::uint32_t>::max();

using layered::Found;
using layered::Value;

// Pairs a lowercase name accepted in shutdown.signals with its signal number; the table below is
// searched by name when reading and by number when writing back.
struct SignalName {
    std::string_view name;
    int number;
};
// Only these seven signals can be named: any other name fails read_signals, and a number outside
// them is dropped without a word by write_signals.
constexpr SignalName signal_names[] = {
    {"term", SIGTERM}, {"int", SIGINT},   {"hup", SIGHUP},   {"quit", SIGQUIT},
    {"usr1", SIGUSR1}, {"usr2", SIGUSR2}, {"alrm", SIGALRM},
};

// True for bytes 0x00 to 0x1F and DEL; bytes from 0x80 up, compared as unsigned, are not controls
// here, so UTF-8 text passes.
bool is_control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// Whole seconds from 0 to max_seconds; a negative or fractional value fails in read_whole_number,
// as the tests' keep_alive -5 and 1.5 show.
Result<std::chrono::seconds> read_seconds(const Found& found) {
    auto value = layered::read_whole_number(found, 0, max_seconds);
    if (!value)
        return value.error();
    return std::chrono::seconds(*value);
}

// Keeps the text as written for records and its parsed form in ip; a host name such as localhost
// is no IP address and fails here.
Result<void> read_address(const Found& found, Settings& settings) {
    auto address = layered::read<std::string>(found);
    if (!address)
        return address.error();
    boost::system::error_code ec;
    settings.listen.ip = boost::asio::ip::make_address(*address, ec);
    if (ec)
        return Error{fmt::format("address: expected an IP address, found \"{}\" ({})", *address,
                                 found.origin)};
    settings.listen.address = *address;
    return {};
}

// The range starts at listen.lowest_port, so with lowest_port 1 a port of 0 fails with "from 1 to
// 65535"; extract_settings sets lowest_port on the defaults it hands to extraction.
Result<void> read_port(const Found& found, Settings& settings) {
    auto port = layered::read_whole_number(found, settings.listen.lowest_port, 65535);
    if (!port)
        return port.error();
    // The cast cannot truncate because the read above is bounded by 65535.
    settings.listen.port = static_cast<std::uint16_t>(*port);
    return {};
}

Result<void> read_keep_alive(const Found& found, Settings& settings) {
    auto keep_alive = read_seconds(found);
    if (!keep_alive)
        return keep_alive.error();
    settings.keep_alive = *keep_alive;
    return {};
}

Result<void> read_ident(const Found& found, Settings& settings) {
    auto ident = layered::read_text_or_false(found);
    if (!ident)
        return ident.error();
    // Cleared first so that false leaves no Server header at all.
    settings.ident = std::nullopt;
    if (auto& name = *ident) {
        // It becomes a header value: a line break there would start a header of its own. A tab
        // would be a header value's character, but it is a control character all the same.
        auto value = std::any_of(name->begin(), name->end(), is_control)
                         ? std::nullopt
                         : StoredFieldValue::checked(*name);
        // Reached both when a control character was found and when StoredFieldValue::checked
        // refuses the text; one error covers both.
        if (!value)
            return Error{
                fmt::format("ident: expected text without control characters, found {} ({})",
                            debug_quoted(*name), found.origin)};
        settings.ident = std::move(*value);
    }
    return {};
}

Result<void> read_log_level(const Found& found, Settings& settings) {
    auto log_level = layered::read<std::string>(found);
    if (!log_level)
        return log_level.error();
    settings.log_level = std::move(*log_level);
    return {};
}

Result<void> read_workers(const Found& found, Settings& settings) {
    // At least one thread, so 0 fails here rather than meaning "choose for me".
    auto workers = layered::read_whole_number(found, 1, std::numeric_limits<std::uint32_t>::max());
    if (!workers)
        return workers.error();
    settings.workers = static_cast<std::uint32_t>(*workers);
    return {};
}

Result<void> read_sigint(const Found& found, Settings& settings) {
    auto sigint = layered::read<bool>(found);
    if (!sigint)
        return sigint.error();
    settings.shutdown.sigint = *sigint;
    return {};
}

// Turns the stored numbers back into names for the defaults table: the release default {SIGTERM}
// becomes ["term"], which read_signals turns back into SIGTERM.
Value write_signals(const Settings& settings) {
    boost::json::array names;
    for (const int number : settings.shutdown.signals) {
        const auto* known = std::find_if(std::begin(signal_names), std::end(signal_names),
                                         [&](const SignalName& s) { return s.number == number; });
        if (known != std::end(signal_names))
            names.emplace_back(known->name);
    }
    return names;
}

// Names are matched after lowering ASCII, so "HUP" and "hup" both give SIGHUP. The list replaces
// the stored signals rather than adding to them, duplicates are kept, and the first unknown name
// fails the whole key.
Result<void> read_signals(const Found& found, Settings& settings) {
    auto names = layered::read<std::vector<std::string>>(found);
    if (!names)
        return names.error();
    settings.shutdown.signals.clear();
    for (const auto& name : *names) {
        const auto lowered = to_lower_ascii(name);
        const auto* known = std::find_if(std::begin(signal_names), std::end(signal_names),
                                         [&](const SignalName& s) { return s.name == lowered; });
        if (known == std::end(signal_names))
            return Error{
                fmt::format("shutdown.signals: unknown signal \"{}\" ({})", name, found.origin)};
        settings.shutdown.signals.push_back(known->number);
    }
    return {};
}

// Reads a number of seconds into one of the shutdown's waits.
template <std::chrono::seconds ShutdownSettings::*wait>
Result<void> read_shutdown_wait(const Found& found, Settings& settings) {
    // The member pointer picks grace or mercy at compile time, so one reader serves both rows.
    auto seconds = read_seconds(found);
    if (!seconds)
        return seconds.error();
    settings.shutdown.*wait = *seconds;
    return {};
}

// Each row holds the key, the writer that fills the defaults table, the reader, and the
// description. A dotted key names a field inside a table: the tests set shutdown.grace both as
// OSTREL_HTTP_SHUTDOWN={ grace = 30 } and as OSTREL_HTTP_SHUTDOWN.GRACE.
const layered::Setting<Settings> settings_rows[] = {
    {"address", [](const Settings& s) { return Value(s.listen.address); }, read_address,
     "the IP address to listen on"},
    {"port", [](const Settings& s) { return Value(s.listen.port); }, read_port,
     "the TCP port to listen on"},
    {"keep_alive", [](const Settings& s) { return Value(s.keep_alive.count()); }, read_keep_alive,
     "seconds an idle connection is kept; 0: none"},
    {"ident", [](const Settings& s) { return s.ident ? Value(s.ident->text()) : Value(false); },
     read_ident, "the Server header; false: none"},
    {"log_level", [](const Settings& s) { return Value(s.log_level); }, read_log_level,
     "the level of the server's own records"},
    {"workers", [](const Settings& s) { return Value(s.workers); }, read_workers,
     "threads that serve requests"},
    {"shutdown.sigint", [](const Settings& s) { return Value(s.shutdown.sigint); }, read_sigint,
     "whether SIGINT stops the server"},
    {"shutdown.signals", write_signals, read_signals, "further signals that stop it"},
    {"shutdown.grace", [](const Settings& s) { return Value(s.shutdown.grace.count()); },
     read_shutdown_wait<&ShutdownSettings::grace>, "seconds requests may finish in at a stop"},
    {"shutdown.mercy", [](const Settings& s) { return Value(s.shutdown.mercy.count()); },
     read_shutdown_wait<&ShutdownSettings::mercy>, "seconds more before connections are cut"},
};

// Built once from the rows, so a new row's key is known to the source checks without further
// edits.
const std::vector<std::string_view> setting_keys = layered::keys_of<Settings>(settings_rows);
// The only file tables that apply; any other table, such as the tests' [debug], is named in
// warnings and ignored.
constexpr std::string_view profile_names[] = {"default", "release", "global"};
// OSTREL_HTTP_PROFILE names a profile that is never selected; OSTREL_HTTP_CONFIG names the file.
constexpr std::string_view file_variable_keys[] = {"profile", "config"};
const std::string known_keys_text = "the keys: " + layered::joined_keys(setting_keys) +
                                    ", each in a table [default], [release] or [global]";

// The configuration file's name: the last OSTREL_HTTP_CONFIG entry (name compared the way the
// environment layer compares it), else the default name. An empty value counts as unset.
std::filesystem::path config_file_name(const std::vector<std::string>& environment) {
    // Each matching entry overwrites chosen, so the last one wins, and an empty or blank value
    // resets to the default name instead of keeping an earlier one. Example: "  rel.toml " gives
    // rel.toml, and Ostrel_Http_Config matches as well, since environment_key does the comparing.
    std::string chosen(default_config_file);
    for (const auto& entry : environment) {
        // An entry without '=' names no variable and is skipped.
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        if (layered::environment_key(std::string_view(entry).substr(0, eq), env_prefix) != "config")
            continue;
        const auto value = trim(std::string_view(entry).substr(eq + 1));
        chosen = value.empty() ? std::string(default_config_file) : std::string(value);
    }
    return chosen;
}

// The file's profile table `name`; a missing profile, or one that is not a table, adds nothing.
layered::Layer profile_layer(const layered::Table& file, const std::filesystem::path& path,
                             std::string_view name) {
    // The layer's name is the origin that error texts and warnings cite, such as "TOML file
    // /x/Http.toml [release]".
    layered::Layer layer{fmt::format("TOML file {} [{}]", path.string(), name), {}};
    if (const auto* found = file.if_contains(name); found != nullptr && layered::is_table(*found))
        layer.values = found->get_object();
    return layer;
}

} // namespace

layered::Schema<Settings> settings_schema() {
    return settings_rows;
}

Settings Settings::release_defaults() {
    Settings settings;
    // hardware_concurrency returns 0 when the count is unknown; the max with 1 keeps workers
    // inside read_workers' range.
    settings.workers = std::max(1u, std::thread::hardware_concurrency());
    settings.shutdown.signals = {SIGTERM};
    return settings;
}

Result<Settings> extract_settings(const layered::Table& task_settings,
                                  const layered::ProcessInputs& inputs, std::uint16_t lowest_port) {
    // Both file variable keys are given as other and as skipped keys, so OSTREL_HTTP_CONFIG and
    // OSTREL_HTTP_PROFILE are neither warned about as unknown nor read as settings.
    const layered::SourcesRule rule{
        .file = config_file_name(inputs.environment),
        .file_kind = "configuration file",
        .key_noun = "key",
        .keys = setting_keys,
        .tables = profile_names,
        .known_keys_text = known_keys_text,
        .prefix = env_prefix,
        .environment_layer_name = {},
        .other_variable_keys = file_variable_keys,
        .skipped_variable_keys = file_variable_keys,
        .foreign_key_prefixes = {},
        .known_variables_text =
            "the HTTP layer's variables: OSTREL_HTTP_ and a key, such as OSTREL_HTTP_PORT or "
            "OSTREL_HTTP_SHUTDOWN.GRACE, and OSTREL_HTTP_CONFIG, OSTREL_HTTP_PROFILE",
    };
    auto sources = layered::read_sources(rule, inputs);
    if (!sources)
        return sources.error();

    Settings defaults = Settings::release_defaults();
    // lowest_port is no key, so it reaches read_port only through these defaults, which are passed
    // on to extract below.
    defaults.listen.lowest_port = lowest_port;
    const layered::Table defaults_table =
        layered::defaults_table<Settings>(settings_rows, defaults);
    // The task's settings are whole: the release defaults with its own values on top, so every
    // value of the file's "default" table is replaced, not only the ones the task names.
    layered::Table task_layer = defaults_table;
    layered::merge_into(task_layer, task_settings);

    // Layers are added weakest first: a file's release or global value beats the task, and the
    // environment beats everything.
    layered::Merged merged;
    merged.add({"HTTP release defaults", defaults_table});
    // Without a file, all three profile layers are left out.
    if (sources->file)
        merged.add(profile_layer(sources->file_values, *sources->file, "default"));
    merged.add({"HTTP task settings", std::move(task_layer)});
    if (sources->file) {
        merged.add(profile_layer(sources->file_values, *sources->file, "release"));
        merged.add(profile_layer(sources->file_values, *sources->file, "global"));
    }
    merged.add(sources->environment);

    auto settings = layered::extract<Settings>(settings_rows, merged, std::move(defaults));
    if (!settings)
        return settings.error();
    // Source warnings are attached only on success; when extraction fails, they are dropped
    // together with the sources.
    settings->warnings = std::move(sources->warnings);
    settings->file = std::move(sources->file);
    return settings;
}

} // namespace ostrel::http
