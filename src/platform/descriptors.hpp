#pragma once

#include "base/result.hpp"

namespace ostrel::platform {

/// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no file
/// or socket opened later takes its number (a log file on descriptor 1 would also receive every
/// console line). Call first thing at start, before anything else opens a file or a socket and
/// before any second thread exists.
Result<void> ensure_standard_descriptors();

/// Raises the soft limit of open descriptors to the hard limit (on macOS to at most OPEN_MAX, the
/// most setrlimit accepts there), so that many idle connections do not exhaust it early. Returns
/// the soft limit now in force.
Result<unsigned long long> raise_open_file_limit();

} // namespace ostrel::platform
