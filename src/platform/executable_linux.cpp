#include "platform/executable.hpp"

#include <cerrno>
#include <string>

#include "base/text.hpp"
#include "platform/process.hpp"

#include <unistd.h>

namespace ostrel::platform {

Result<std::filesystem::path> current_executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return Error{os_error_text(errno)};
        // readlink truncates silently; a full buffer may mean a longer path.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace ostrel::platform
