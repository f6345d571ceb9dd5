#include "base/users.hpp"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

namespace ostrel::users {

std::string describe(uid_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    // A larger buffer for an entry that did not fit, up to a bound no real entry reaches.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0')
        return fmt::format("uid {}", uid);
    return fmt::format("{} (uid {})", found->pw_name, uid);
}

} // namespace ostrel::users
