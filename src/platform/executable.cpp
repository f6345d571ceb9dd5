#include "platform/executable.hpp"

#include <string>

namespace ostrel::platform {

bool is_bundle_executable(const std::filesystem::path& executable, std::string_view name) {
    const std::string bundle = std::string(name) + ".app";
    const std::string_view tail[] = {bundle, "Contents", "MacOS", name};
    auto component = executable.end();
    for (auto expected = std::rbegin(tail); expected != std::rend(tail); ++expected) {
        if (component == executable.begin())
            return false;
        if ((--component)->native() != *expected)
            return false;
    }
    return true;
}

} // namespace ostrel::platform
