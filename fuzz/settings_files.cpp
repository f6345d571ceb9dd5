// App.toml and Http.toml: whatever the file holds, loading gives settings or an error, never a
// crash or an exception, and no tree deeper than the nesting bound allows. A file that is not
// TOML fails both loads. Loaded settings carry what the
// file says where it says it with the right kind, and the strongest Http.toml table that sets the
// port wins over the agent's own port.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "http/settings.hpp"
#include "layered/files.hpp"

namespace {

using ostrel::layered::Table;

// Levels of tables and lists; the tree is bounded, so the walk may recurse.
std::size_t depth(const ostrel::layered::Value& value) {
    std::size_t deepest = 0;
    if (value.is_object())
        for (const auto& entry : value.get_object())
            deepest = std::max(deepest, depth(entry.value()));
    else if (value.is_array())
        for (const auto& element : value.get_array())
            deepest = std::max(deepest, depth(element));
    else
        return 0;
    return deepest + 1;
}

std::optional<std::int64_t> integer_at(const Table& table, std::string_view key) {
    const auto* value = table.if_contains(key);
    if (value == nullptr || !value->is_int64())
        return std::nullopt;
    return value->get_int64();
}

const Table* table_at(const Table& table, std::string_view key) {
    const auto* value = table.if_contains(key);
    return value != nullptr && ostrel::layered::is_table(*value) ? &value->get_object() : nullptr;
}

void check_app_toml(const ostrel::Result<Table>& parsed) {
    const auto loaded = ostrel::agent::load({ostrel::fuzz::scratch_folder(), {}});
    if (!parsed) {
        FUZZ_CHECK(!loaded);
        return;
    }
    if (!loaded) {
        FUZZ_CHECK(!loaded.error().text.empty());
        return;
    }
    const ostrel::agent::Config* config = &loaded->config;
    for (const std::string* path :
         {&config->logs_dir_location, &config->desktop_state_file_location})
        FUZZ_CHECK(path->find('\0') == std::string::npos);
    if (const auto port = integer_at(*parsed, "server_port"))
        FUZZ_CHECK(*port == config->server_port);
    if (const auto* level = parsed->if_contains("log_level"); level != nullptr)
        FUZZ_CHECK(level->is_string() &&
                   std::string_view(level->get_string()) == config->log_level);
}

void check_http_toml(const ostrel::Result<Table>& parsed) {
    const Table task{{"address", "127.0.0.1"}, {"port", 42950}, {"log_level", "off"}};
    const auto settings =
        ostrel::http::extract_settings(task, {ostrel::fuzz::scratch_folder(), {}});
    if (!parsed) {
        FUZZ_CHECK(!settings);
        return;
    }
    if (!settings) {
        FUZZ_CHECK(!settings.error().text.empty());
        return;
    }
    std::int64_t port = 42950;
    for (const char* profile : {"release", "global"}) {
        if (const Table* table = table_at(*parsed, profile)) {
            if (const auto set = integer_at(*table, "port"))
                port = *set;
        }
    }
    FUZZ_CHECK(settings->listen.port == port);
    // The parsed address is the one the text names.
    boost::system::error_code error;
    FUZZ_CHECK(settings->listen.ip ==
               boost::asio::ip::make_address(settings->listen.address, error));
    FUZZ_CHECK(!error);
    if (settings->ident) {
        for (const char c : settings->ident->text())
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = ostrel::layered::parse_toml(text, "TOML file fuzz");
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().text.empty());
    } else {
        FUZZ_CHECK(ostrel::utf8::is_valid(text));
        // Header parts may step through arrays of tables; a date is a table of one more level.
        FUZZ_CHECK(depth(ostrel::layered::Value(*parsed)) <= 2 * ostrel::layered::max_nesting + 2);
    }

    const auto& folder = ostrel::fuzz::scratch_folder();
    ostrel::fuzz::write_file(folder / "App.toml", text);
    ostrel::fuzz::write_file(folder / "Http.toml", text);
    check_app_toml(parsed);
    check_http_toml(parsed);
    return 0;
}
