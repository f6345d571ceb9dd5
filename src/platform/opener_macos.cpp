#include "platform/opener.hpp"

namespace ostrel::platform {

const char* system_opener_program() {
    return "/usr/bin/open";
}

} // namespace ostrel::platform
