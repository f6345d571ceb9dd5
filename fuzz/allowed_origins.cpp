// allowed_origins entries: whatever the text, it is refused with a reason or becomes an origin as
// browsers send it: ASCII, lower case, "scheme://host" or "scheme://host:port" with a port from 1
// to 65535 that is not the scheme's default, nothing after the host and port. Serialising that
// again changes nothing, so comparing it with a browser's Origin header is comparing text; and
// the origin guard admits a request from that origin, and refuses one from any other text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cors.hpp"
#include "agent/origins.hpp"
#include "fuzz_check.hpp"

namespace {

bool is_lower_ascii_origin_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("+-._:[]/").find(c) != std::string_view::npos;
}

bool admitted(std::string_view origin, const std::vector<std::string>& allowed) {
    const ostrel::http::Field field{"Origin", origin};
    const ostrel::http::Request request{"GET", "/shutdown", {&field, 1}};
    return ostrel::agent::Cors::from_request(request, allowed).ok();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto origin = ostrel::agent::origins::serialized(text);
    if (!origin) {
        FUZZ_CHECK(origin.error().text.find("is not an origin") != std::string::npos);
        return 0;
    }
    const std::string& out = *origin;
    for (char c : out)
        FUZZ_CHECK(is_lower_ascii_origin_byte(c));
    const std::size_t separator = out.find("://");
    FUZZ_CHECK(separator != std::string::npos && separator > 0);
    const std::string_view authority = std::string_view(out).substr(separator + 3);
    FUZZ_CHECK(!authority.empty() && authority.find('/') == std::string_view::npos);
    FUZZ_CHECK(!out.ends_with(":80") || !out.starts_with("http://"));
    FUZZ_CHECK(!out.ends_with(":443") || !out.starts_with("https://"));

    const auto again = ostrel::agent::origins::serialized(out);
    FUZZ_CHECK(again && *again == out);

    const std::vector<std::string> allowed = {out};
    FUZZ_CHECK(admitted(out, allowed));
    if (text != out)
        FUZZ_CHECK(!admitted(text, allowed));
    return 0;
}
