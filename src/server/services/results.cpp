#include "server/services/results.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

namespace ostrel::server::services {
namespace {

// Every answer is one object with at most a few members, so it is written as text directly.
std::string_view boolean(bool value) {
    return value ? "true" : "false";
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
    json.append(boost::json::serialize(boost::json::string_view(current_version)));
    json.append(",\"autostartEnabled\":").append(boolean(autostart_enabled)).append("}");
    return json;
}

std::string CanOpenResult::to_json() const {
    return member("canOpen", can_open);
}

std::string OpenURLResult::to_json() const {
    return member("opened", opened);
}

} // namespace ostrel::server::services
