#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"
#include "http/message.hpp"
#include "layered/schema.hpp"
#include "layered/sources.hpp"

namespace ostrel::http {

/// Prefix of the HTTP layer's environment variables (OSTREL_HTTP_PORT, OSTREL_HTTP_CONFIG, ...).
inline constexpr std::string_view env_prefix = "OSTREL_HTTP_";
/// Configuration file used when OSTREL_HTTP_CONFIG is not set; searched upwards like App.toml.
inline constexpr std::string_view default_config_file = "Http.toml";
/// Identity sent in the "Server" header.
inline constexpr std::string_view default_ident = "Ostrel";

struct ShutdownSettings {
    bool sigint = true;
    std::vector<int> signals; ///< further signals; release default: SIGTERM
    std::chrono::seconds grace{2};
    std::chrono::seconds mercy{3};
};

/// Where the server listens.
struct ListenEndpoint {
    std::string address = "127.0.0.1"; ///< as configured, for records
    boost::asio::ip::address ip = boost::asio::ip::address_v4::loopback(); ///< `address`, parsed
    std::uint16_t port = 8000;
    /// The lowest port the settings may choose; 0 lets them have the system pick a free one.
    std::uint16_t lowest_port = 0;
};

struct Settings {
    ListenEndpoint listen;
    std::chrono::seconds keep_alive{5}; ///< 0: no persistent connections
    /// The "Server" header; none: no such header.
    std::optional<StoredFieldValue> ident = StoredFieldValue(FieldValue(default_ident.data()));
    std::string log_level = "critical";
    std::uint32_t workers = 0;
    ShutdownSettings shutdown;
    /// The configuration file obeyed; none: no file.
    std::optional<std::filesystem::path> file;
    /// What the operator should hear about the sources: a configuration file passed over, keys
    /// and OSTREL_HTTP_* variables that name no setting. Outside text: escape it for a record.
    std::vector<std::string> warnings;

    static Settings release_defaults();
};

/// Every key of the HTTP layer's settings, with its default and how it is read.
layered::Schema<Settings> settings_schema();

/// Final settings from, weakest first: release defaults; the config file's "default" table;
/// `task_settings` over the release defaults (so they replace every value of the "default" table);
/// the file's "release" table; its "global" table; OSTREL_HTTP_* variables (OSTREL_HTTP_PROFILE
/// and OSTREL_HTTP_CONFIG skipped). The file is $OSTREL_HTTP_CONFIG (trimmed) or "Http.toml"; a
/// relative name is searched from the working directory upwards, then in
/// `inputs.user_settings_folder`, and only a file that `inputs.user` may obey is used (the others
/// are named in `warnings`). A port below `lowest_port` (1: port 0, "any free port", is refused)
/// fails like any value out of range. Tables other than the
/// three, keys that name no setting and unknown OSTREL_HTTP_* variables are ignored and named
/// in `warnings`. A known key of the wrong kind, a
/// TOML date or time where a text is expected, an `ident` holding control characters, or a file
/// that cannot be read as TOML fails; the error's text gives the detail (the server reports
/// "failed to extract configuration").
Result<Settings> extract_settings(const layered::Table& task_settings,
                                  const layered::ProcessInputs& inputs,
                                  std::uint16_t lowest_port = 0);

} // namespace ostrel::http
