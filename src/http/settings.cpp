#include "http/settings.hpp"

#include <algorithm>
#include <csignal>
#include <limits>
#include <system_error>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "layered/environment.hpp"
#include "layered/files.hpp"
#include "layered/unknown_keys.hpp"

#include <unistd.h>

namespace ostrel::http {
namespace {

// Upper bound for second counts: keeps timer arithmetic (in nanoseconds) far from overflow.
constexpr std::int64_t max_seconds = std::numeric_limits<std::uint32_t>::max();

constexpr std::string_view skipped_env_keys[] = {"profile", "config"};

// Every key of a profile table, as dotted keys; the environment also knows the skipped ones.
constexpr std::string_view setting_keys[] = {
    "address",        "port",           "keep_alive",      "ident",
    "log_level",      "workers",        "shutdown.sigint", "shutdown.signals",
    "shutdown.grace", "shutdown.mercy",
};
constexpr std::string_view variable_keys[] = {
    "address",        "port",           "keep_alive",      "ident",
    "log_level",      "workers",        "shutdown.sigint", "shutdown.signals",
    "shutdown.grace", "shutdown.mercy", "profile",         "config",
};
constexpr std::string_view profile_names[] = {"default", "release", "global"};
constexpr std::string_view known_keys_text =
    "the keys: address, port, keep_alive, ident, log_level, workers, shutdown.sigint, "
    "shutdown.signals, shutdown.grace, shutdown.mercy, each in a table [default], [release] or "
    "[global]";
constexpr std::string_view known_variables_text =
    "the HTTP layer's variables: OSTREL_HTTP_ and a key, such as OSTREL_HTTP_PORT or "
    "OSTREL_HTTP_SHUTDOWN.GRACE, and OSTREL_HTTP_CONFIG, OSTREL_HTTP_PROFILE";

// Keys of the file that nothing reads: top-level keys other than the three profile tables
// (another profile is never selected), and unknown keys inside those tables, as "[release] prot".
std::vector<std::string> unknown_file_keys(const layered::Table& file) {
    std::vector<std::string> unknown;
    for (const auto& [name, value] : file) {
        const bool profile = std::find(std::begin(profile_names), std::end(profile_names),
                                       std::string_view(name)) != std::end(profile_names);
        if (!profile || !layered::is_table(value)) {
            unknown.push_back(layered::is_table(value) ? fmt::format("[{}]", std::string_view(name))
                                                       : std::string(name));
            continue;
        }
        for (auto& key : layered::unknown_keys(value.get_object(), setting_keys))
            unknown.push_back(fmt::format("[{}] {}", std::string_view(name), key));
    }
    return unknown;
}

struct SignalName {
    std::string_view name;
    int number;
};
constexpr SignalName signal_names[] = {
    {"term", SIGTERM}, {"int", SIGINT},   {"hup", SIGHUP},   {"quit", SIGQUIT},
    {"usr1", SIGUSR1}, {"usr2", SIGUSR2}, {"alrm", SIGALRM},
};

bool is_control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// The configuration file's name: the last OSTREL_HTTP_CONFIG entry (name compared the way the
// environment layer compares it), else the default name. An empty value counts as unset.
std::filesystem::path config_file_name(const std::vector<std::string>& environment) {
    std::string chosen(default_config_file);
    for (const auto& entry : environment) {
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

layered::Table release_defaults_table() {
    const Settings defaults = Settings::release_defaults();
    boost::json::array signals;
    signals.emplace_back("term");
    return layered::Table{
        {"address", defaults.listen.address},
        {"port", defaults.listen.port},
        {"keep_alive", defaults.keep_alive.count()},
        {"ident", defaults.ident->text()},
        {"log_level", defaults.log_level},
        {"workers", defaults.workers},
        {"shutdown", layered::Table{{"sigint", defaults.shutdown.sigint},
                                    {"signals", std::move(signals)},
                                    {"grace", defaults.shutdown.grace.count()},
                                    {"mercy", defaults.shutdown.mercy.count()}}},
    };
}

// The file's profile table `name`; a missing profile, or one that is not a table, adds nothing.
layered::Layer profile_layer(const layered::Table& file, const std::filesystem::path& path,
                             std::string_view name) {
    layered::Layer layer{fmt::format("TOML file {} [{}]", path.string(), name), {}};
    if (const auto* found = file.if_contains(name); found != nullptr && layered::is_table(*found))
        layer.values = found->get_object();
    return layer;
}

Result<std::chrono::seconds> seconds(const layered::Merged& merged, std::string_view key) {
    auto value = layered::read_whole_number(merged.find(key), 0, max_seconds);
    if (!value)
        return value.error();
    return std::chrono::seconds(*value);
}

Result<ShutdownSettings> extract_shutdown(const layered::Merged& merged) {
    const auto* table = merged.values().if_contains("shutdown");
    if (table == nullptr || !layered::is_table(*table))
        return Error{fmt::format("shutdown: expected a table, found {} ({})",
                                 table ? layered::describe(*table) : "nothing",
                                 merged.origin("shutdown"))};
    ShutdownSettings out;
    auto sigint = merged.get<bool>("shutdown.sigint");
    if (!sigint)
        return sigint.error();
    out.sigint = *sigint;
    auto names = merged.get<std::vector<std::string>>("shutdown.signals");
    if (!names)
        return names.error();
    for (const auto& name : *names) {
        const auto lowered = to_lower_ascii(name);
        const auto* known = std::find_if(std::begin(signal_names), std::end(signal_names),
                                         [&](const SignalName& s) { return s.name == lowered; });
        if (known == std::end(signal_names))
            return Error{fmt::format("shutdown.signals: unknown signal \"{}\" ({})", name,
                                     merged.origin("shutdown"))};
        out.signals.push_back(known->number);
    }
    auto grace = seconds(merged, "shutdown.grace");
    if (!grace)
        return grace.error();
    out.grace = *grace;
    auto mercy = seconds(merged, "shutdown.mercy");
    if (!mercy)
        return mercy.error();
    out.mercy = *mercy;
    return out;
}

Result<Settings> extract(const layered::Merged& merged, std::uint16_t lowest_port) {
    Settings out;
    auto address = merged.get<std::string>("address");
    if (!address)
        return address.error();
    boost::system::error_code ec;
    out.listen.ip = boost::asio::ip::make_address(*address, ec);
    if (ec)
        return Error{fmt::format("address: expected an IP address, found \"{}\" ({})", *address,
                                 merged.origin("address"))};
    out.listen.address = *address;

    auto port = layered::read_whole_number(merged.find("port"), lowest_port, 65535);
    if (!port)
        return port.error();
    out.listen.port = static_cast<std::uint16_t>(*port);

    auto keep_alive = seconds(merged, "keep_alive");
    if (!keep_alive)
        return keep_alive.error();
    out.keep_alive = *keep_alive;

    auto ident = layered::read_text_or_false(merged.find("ident"));
    if (!ident)
        return ident.error();
    out.ident = std::nullopt;
    if (auto& name = *ident) {
        // It becomes a header value: a line break there would start a header of its own. A tab
        // would be a header value's character, but it is a control character all the same.
        auto value = std::any_of(name->begin(), name->end(), is_control)
                         ? std::nullopt
                         : StoredFieldValue::checked(*name);
        if (!value)
            return Error{
                fmt::format("ident: expected text without control characters, found {} ({})",
                            debug_quoted(*name), merged.origin("ident"))};
        out.ident = std::move(*value);
    }

    auto log_level = merged.get<std::string>("log_level");
    if (!log_level)
        return log_level.error();
    out.log_level = *log_level;

    auto workers = layered::read_whole_number(merged.find("workers"), 1,
                                              std::numeric_limits<std::uint32_t>::max());
    if (!workers)
        return workers.error();
    out.workers = static_cast<std::uint32_t>(*workers);

    auto shutdown = extract_shutdown(merged);
    if (!shutdown)
        return shutdown.error();
    out.shutdown = std::move(*shutdown);
    return out;
}

} // namespace

ConfigSources ConfigSources::from_process() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ConfigSources{ec ? std::filesystem::path() : std::move(cwd),
                         layered::process_environment(), ::geteuid()};
}

Settings Settings::release_defaults() {
    Settings settings;
    settings.workers = std::max(1u, std::thread::hardware_concurrency());
    settings.shutdown.signals = {SIGTERM};
    return settings;
}

Result<Settings> extract_settings(const layered::Table& task_settings, const ConfigSources& sources,
                                  std::uint16_t lowest_port) {
    std::vector<std::string> warnings;
    std::optional<layered::Table> file;
    std::filesystem::path file_path;
    auto search = layered::find_settings_file(sources.working_directory,
                                              config_file_name(sources.environment), sources.user,
                                              sources.user_settings_folder);
    if (!search)
        return search.error();
    for (const auto& passed : search->passed_over)
        warnings.push_back(layered::passed_over_text(passed, sources.user));
    if (search->file) {
        auto read = layered::read_toml_file(*search->file);
        if (!read)
            return read.error();
        file = std::move(*read);
        file_path = search->file->path;
        if (const auto unknown = unknown_file_keys(*file); !unknown.empty())
            warnings.push_back(layered::unknown_names_text(
                "configuration file " + file_path.string(), "key", unknown, known_keys_text));
    }
    if (const auto unknown =
            layered::unknown_variables(env_prefix, sources.environment, variable_keys);
        !unknown.empty())
        warnings.push_back(
            layered::unknown_names_text("environment", "variable", unknown, known_variables_text));

    // The task's settings are whole: the release defaults with its own values on top, so every
    // value of the file's "default" table is replaced, not only the ones the task names.
    layered::Table task_layer = release_defaults_table();
    layered::merge_into(task_layer, task_settings);

    layered::Merged merged;
    merged.add({"HTTP release defaults", release_defaults_table()});
    if (file)
        merged.add(profile_layer(*file, file_path, "default"));
    merged.add({"HTTP task settings", std::move(task_layer)});
    if (file) {
        merged.add(profile_layer(*file, file_path, "release"));
        merged.add(profile_layer(*file, file_path, "global"));
    }
    merged.add(layered::environment_layer(env_prefix, sources.environment, skipped_env_keys));
    auto settings = extract(merged, lowest_port);
    if (settings) {
        settings->warnings = std::move(warnings);
        if (file)
            settings->file = std::move(file_path);
    }
    return settings;
}

} // namespace ostrel::http
