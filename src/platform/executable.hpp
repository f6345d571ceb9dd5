#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace ostrel::platform {

/// The path of the running executable, as the operating system reports it.
Result<std::filesystem::path> current_executable_path();

/// Whether `executable` ends in <name>.app/Contents/MacOS/<name>, where an application bundle
/// keeps its executable (compared component by component, not as text).
bool is_bundle_executable(const std::filesystem::path& executable, std::string_view name);

} // namespace ostrel::platform
