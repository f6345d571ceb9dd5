#pragma once

#include <filesystem>

#include "result.hpp"

namespace ostrel::platform {

/// The path of the running executable, as the operating system reports it.
Result<std::filesystem::path> current_executable_path();

} // namespace ostrel::platform
