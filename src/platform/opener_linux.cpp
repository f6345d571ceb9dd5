#include "platform/opener.hpp"

namespace ostrel::platform {

// Looked up on PATH; never /usr/bin/open, which on Linux can be an unrelated console tool.
const char* system_opener_program() {
    return "xdg-open";
}

} // namespace ostrel::platform
