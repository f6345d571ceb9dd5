#include "platform/executable.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include <mach-o/dyld.h>

namespace ostrel::platform {

// The path as the loader reports it: symbolic links and ".." are left as they are.
Result<std::filesystem::path> current_executable_path() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size); // asks for the size
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return Error{"cannot get the executable path"};
    buffer.resize(std::strlen(buffer.c_str()));
    return std::filesystem::path(buffer);
}

} // namespace ostrel::platform
