#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::agent {

struct ServerState;

/// Says once, at INFO, that the desktop state file is missing, naming where the agent expects it:
/// until the desktop application writes it, /can-open and /open-url answer false, which at the
/// default level would otherwise leave no trace. Said again only after the file was there in
/// between, never once per request. Thread-safe.
class MissingFileNotice {
public:
    void missing(const std::filesystem::path& expected);
    void found();

private:
    std::atomic<bool> said_{false};
};

/// The companion desktop application's state as read from the file it writes. Loaded afresh on
/// every use; never cached or written.
struct DesktopState {
    std::optional<std::vector<std::string>> authed_user_ids;
    std::optional<std::string> app_origin = "*";
    std::optional<std::string> executable_path;
    std::optional<std::string> protocol;

    /// Larger files are refused as unusable rather than read into memory.
    static constexpr std::size_t max_file_bytes = 1024 * 1024;

    /// Reads the desktop state file of `state`'s locations. A missing file gives the default
    /// record; a file that cannot be read or parsed gives no record. Every failure is a debug
    /// line; a missing file is also told to `state`'s `MissingFileNotice`.
    static std::optional<DesktopState> from_server_state(const ServerState& state);

    /// `from_server_state` for an already resolved `file`; a relative `file` is looked for from
    /// `working_directory` upwards. `notice` (none: no notice) hears whether it was there.
    static std::optional<DesktopState> load(const std::filesystem::path& file,
                                            const std::filesystem::path& working_directory,
                                            MissingFileNotice* notice = nullptr);

    bool operator==(const DesktopState&) const = default;
};

} // namespace ostrel::agent
