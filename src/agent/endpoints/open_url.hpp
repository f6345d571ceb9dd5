#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace ostrel::agent {
struct ServerState;
}
namespace ostrel::http {
class QueryForm;
}

namespace ostrel::agent::endpoints {

/// The query form of "/open-url".
struct OpenURLOptions {
    std::optional<std::string> path;    ///< the part of the URL after "://"
    std::optional<std::string> user_id; ///< the user on whose behalf the URL is opened

    static OpenURLOptions from_query(const http::QueryForm& query);
};

/// Opens protocol + "://" + path in the desktop application when `can_open` allows it for the
/// user. Every reason for false is a debug line. Waiting for the opener holds no thread.
boost::asio::awaitable<bool> open_url(const ServerState& state, OpenURLOptions options);

} // namespace ostrel::agent::endpoints
