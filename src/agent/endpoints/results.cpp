#include "agent/endpoints/results.hpp"

namespace ostrel::agent::endpoints {
namespace {

// Every answer is one object with at most a few members, so it is written as text directly.
std::string_view boolean(bool value) {
    return value ? "true" : "false";
}

// `text` as a JSON string: quotes, backslashes and control characters escaped.
void append_json_string(std::string& json, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    json += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20) {
            json.append("\\u00").append(1, hex[byte >> 4]).append(1, hex[byte & 0xF]);
        } else {
            json += c;
        }
    }
    json += '"';
}

std::string member(std::string_view key, bool value) {
    std::string json = "{\"";
    json.append(key).append("\":").append(boolean(value)).append("}");
    return json;
}

} // namespace

std::string CommandResult::to_json() const {
    return member("success", success);
}

std::string HealthCheckResult::to_json() const {
    std::string json = "{\"healthy\":";
    json.append(boolean(healthy)).append(",\"currentVersion\":");
    append_json_string(json, current_version);
    json.append(",\"autostartEnabled\":").append(boolean(autostart_enabled)).append("}");
    return json;
}

std::string CanOpenResult::to_json() const {
    return member("canOpen", can_open);
}

std::string OpenURLResult::to_json() const {
    return member("opened", opened);
}

} // namespace ostrel::agent::endpoints
