#include "base/user_folders.hpp"

#include <cstdlib>
#include <string>

namespace ostrel::user_folders {
namespace {

namespace fs = std::filesystem;

bool is_absolute(const char* value) {
    return value != nullptr && fs::path(value).is_absolute();
}

} // namespace

Result<fs::path> base_folder(const char* variable, const char* variable_value, const char* home,
                             const fs::path& below_home) {
    if (is_absolute(variable_value))
        return fs::path(variable_value);
    if (is_absolute(home))
        return fs::path(home) / below_home;
    return Error{"neither " + std::string(variable) + " nor HOME is an absolute path"};
}

Result<fs::path> base_folder(const char* variable, const fs::path& below_home) {
    return base_folder(variable, std::getenv(variable), std::getenv("HOME"), below_home);
}

Result<fs::path> home() {
    const char* value = std::getenv("HOME");
    if (is_absolute(value))
        return fs::path(value);
    return Error{"HOME is not an absolute path"};
}

} // namespace ostrel::user_folders
