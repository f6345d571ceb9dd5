#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

/// Web origins as browsers send them in the Origin header: "scheme://host" or
/// "scheme://host:port".
namespace ostrel::agent::origins {

/// `text` as a browser serialises an origin: scheme and host in lower case, and the port left
/// out when it is the scheme's default (80 for http, 443 for https). Fails, with the reason,
/// for anything else: a path, query or fragment, user information, an empty or non-ASCII host
/// (write an international name in its "xn--" form), a port outside 1 to 65535, and "null",
/// which every sandboxed page and file shares, so it names no site.
Result<std::string> serialized(std::string_view text);

} // namespace ostrel::agent::origins
