#include "platform/descriptors.hpp"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/descriptors_platform.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

// Runs `child` in a forked process, which changes its own descriptors and limits only; its
// return value is the exit status (0: passed; any other number names the check that failed), or
// -1 when no child could run or be waited for, which must not read as a pass.
int in_child(const std::function<int()>& child) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(child());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool is_dev_null(int fd) {
    struct stat info {
    }, null{};
    return ::fstat(fd, &info) == 0 && ::stat("/dev/null", &null) == 0 &&
           info.st_rdev == null.st_rdev && S_ISCHR(info.st_mode);
}

TEST(Descriptors, ClosedStandardDescriptorsAreReopenedOnDevNull) {
    const std::vector<std::vector<int>> closed_sets = {{1}, {0, 1, 2}, {2}, {0}, {}};
    for (const auto& closed : closed_sets) {
        SCOPED_TRACE(testing::PrintToString(closed));
        EXPECT_EQ(0, in_child([&] {
                      for (int fd : closed)
                          ::close(fd);
                      if (!ensure_standard_descriptors())
                          return 1;
                      for (int fd : closed) {
                          if (!is_dev_null(fd))
                              return 2;
                      }
                      // The next file opened stays clear of the standard three.
                      const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                      return next > 2 ? 0 : 3;
                  }));
    }
}

TEST(Descriptors, OpenStandardDescriptorsAreLeftAlone) {
    EXPECT_EQ(0, in_child([] {
                  int ends[2];
                  if (::pipe(ends) != 0 || ::dup2(ends[1], 1) != 1)
                      return 1;
                  if (!ensure_standard_descriptors())
                      return 2;
                  struct stat info {};
                  return ::fstat(1, &info) == 0 && S_ISFIFO(info.st_mode) ? 0 : 3;
              }));
}

TEST(Descriptors, SoftOpenFileLimitIsRaisedToTheHardOne) {
    EXPECT_EQ(0, in_child([] {
                  rlimit limit{};
                  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 64)
                      return 1;
                  limit.rlim_cur = 64;
                  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                      return 2;
                  const auto raised = raise_open_file_limit();
                  if (!raised || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
                      return 3;
                  // The hard limit itself on Linux; macOS caps it at OPEN_MAX.
                  if (limit.rlim_cur != detail::highest_soft_open_file_limit(limit.rlim_max) ||
                      limit.rlim_cur <= 64 || *raised != limit.rlim_cur)
                      return 4;
                  // Already there: nothing changes.
                  const auto again = raise_open_file_limit();
                  return again && *again == limit.rlim_cur ? 0 : 5;
              }));
}

} // namespace
} // namespace ostrel::platform
