#include "server/services/results.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace ostrel::server::services {

std::string CommandResult::to_json() const {
    return boost::json::serialize(boost::json::object{{"success", success}});
}

std::string HealthCheckResult::to_json() const {
    return boost::json::serialize(boost::json::object{{"healthy", healthy},
                                                      {"currentVersion", current_version},
                                                      {"autostartEnabled", autostart_enabled}});
}

std::string CanOpenResult::to_json() const {
    return boost::json::serialize(boost::json::object{{"canOpen", can_open}});
}

std::string OpenURLResult::to_json() const {
    return boost::json::serialize(boost::json::object{{"opened", opened}});
}

} // namespace ostrel::server::services
