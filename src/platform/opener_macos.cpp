#include "platform/system_opener.hpp"

namespace ostrel::platform::detail {

const char* system_opener_program() {
    return "/usr/bin/open";
}

} // namespace ostrel::platform::detail
