#include "platform/system_opener.hpp"

namespace ostrel::platform::detail {

// Looked up on PATH; never /usr/bin/open, which on Linux can be an unrelated console tool.
const char* system_opener_program() {
    return "xdg-open";
}

} // namespace ostrel::platform::detail
