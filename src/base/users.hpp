#pragma once

#include <string>

#include <sys/types.h>

/// Local user accounts, as the operator knows them.
namespace ostrel::users {

/// "name (uid N)", or "uid N" when the system knows no name for it. The name comes from the
/// system's user database: escape it like any outside text before it goes into a record.
std::string describe(uid_t uid);

} // namespace ostrel::users
