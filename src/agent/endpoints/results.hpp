#pragma once

#include <string>

/// The JSON answers of the endpoints, written compactly with keys in declaration order.
namespace ostrel::agent::endpoints {

/// The answer of the endpoints that perform an action; a failure's reason is only logged.
struct CommandResult {
    bool success = false;
    std::string to_json() const;
};

struct HealthCheckResult {
    bool healthy = false;
    std::string current_version;
    bool autostart_enabled = false;
    std::string to_json() const;
};

struct CanOpenResult {
    bool can_open = false;
    std::string to_json() const;
};

struct OpenURLResult {
    bool opened = false;
    std::string to_json() const;
};

} // namespace ostrel::agent::endpoints
