/*
 * Exercises the file helpers against real files, FIFOs, sockets, devices and symbolic links made
 * in a temporary folder. An open or read that could hang on a FIFO runs through within_seconds, so
 * a blocking call shows up as a failure instead of a hung run. Cases are tables of path, expected
 * Failure and text. Error texts come from system_error_text so they match the platform's wording.
 */
#include "base/file.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrel::file {
namespace {

namespace fs = std::filesystem;
using test_support::system_error_text;
using test_support::TempDir;
using ::testing::HasSubstr;

// F_GETFD fails on a closed descriptor, which is how the Descriptor test tells closed from open.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Runs `read` on another thread so that a read that blocks fails the test instead of hanging it.
// A blocked thread is left behind (detached); the FIFOs below are freed by the test afterwards.
template <class F>
auto within_seconds(F read) -> std::optional<decltype(read())> {
    // The task is shared with the detached thread, so it outlives this call when the wait times
    // out.
    auto task = std::make_shared<std::packaged_task<decltype(read())()>>(std::move(read));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

class Socket {
public:
    explicit Socket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy writes at most sizeof sun_path - 1 bytes into the zeroed address, so the name
        // always ends in a zero byte.
        path.native().copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Socket() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(File, ReadsRegularFilesAndRefusesEveryOtherKindAtOnce) {
    TempDir root;
    const fs::path regular = root.write("state.json", "{}");
    const fs::path fifo = root.path() / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const fs::path fed_fifo = root.path() / "fed-fifo";
    ASSERT_EQ(0, ::mkfifo(fed_fifo.c_str(), 0600));
    // A writer that holds the FIFO open and has written something: a blocking open would succeed
    // and the read would see data, so only the type check refuses it.
    const int writer = ::open(fed_fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(2, ::write(writer, "{}", 2));
    fs::create_symlink(regular, root.path() / "link");
    fs::create_symlink(fifo, root.path() / "link-to-fifo");
    fs::create_symlink(root.path() / "gone", root.path() / "dangling");
    const Socket socket(root.path() / "socket");
    ASSERT_TRUE(socket.bound());

    struct Case {
        fs::path path;
        std::optional<Failure> failure; // none: read
        std::string text;               // the content, or a part of the reason
    };
    // Each failure reaches its kind by a different path. The folder opens and fails fstat's type
    // check. The lone FIFO opens at once because of O_NONBLOCK, then fails the same check.
    // state.json/below fails the open with ENOTDIR, which falls to unreadable.
    const Case cases[] = {
        {regular, std::nullopt, "{}"},
        {root.path() / "link", std::nullopt, "{}"},
        {root.path() / "missing", Failure::missing, system_error_text(ENOENT)},
        {root.path() / "dangling", Failure::missing, system_error_text(ENOENT)},
        {root.path() / "state.json/below", Failure::unreadable, system_error_text(ENOTDIR)},
        {root.path(), Failure::not_regular_file, "not a regular file (a folder)"},
        {fifo, Failure::not_regular_file, "not a regular file (a FIFO)"},
        {root.path() / "link-to-fifo", Failure::not_regular_file, "not a regular file (a FIFO)"},
        {fed_fifo, Failure::not_regular_file, "not a regular file (a FIFO)"},
        {"/dev/null", Failure::not_regular_file, "not a regular file (a device)"},
        {"/dev/zero", Failure::not_regular_file, "not a regular file (a device)"},
        // Opening one fails (ENXIO on Linux, EOPNOTSUPP on macOS): the reason is its kind all the
        // same.
        {root.path() / "socket", Failure::not_regular_file, "not a regular file (a socket)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // 1024 bytes is far above every content here, so the cap decides no case in this test.
        const auto read = within_seconds([&] { return read_regular_file(c.path.c_str(), 1024); });
        ASSERT_TRUE(read.has_value()) << "the read blocked";
        if (!c.failure) {
            ASSERT_TRUE(read->ok()) << read->error().text;
            EXPECT_EQ(c.text, **read);
            continue;
        }
        ASSERT_FALSE(read->ok());
        EXPECT_EQ(*c.failure, read->error().failure);
        EXPECT_THAT(read->error().text, HasSubstr(c.text));
    }
    ::close(writer);
}

TEST(File, SizeCapRefusesWithoutReadingWhole) {
    TempDir root;
    struct Case {
        std::string content;
        std::size_t max_bytes;
        std::string error; // empty: read
    };
    // For {"123456", 5}, fstat reports 6, which is over 5, so the refusal quotes that size and
    // nothing is read. For {"12345", 5}, a 6-byte buffer gets 5 bytes and the loop stops because
    // have equals size. The empty file with a cap of 0 reads nothing and succeeds.
    const Case cases[] = {
        {"", 0, ""},
        {"12345", 5, ""},
        {"123456", 5, "too large: 6 bytes, at most 5 are accepted"},
        {std::string(100000, 'x'), 64 * 1024,
         "too large: 100000 bytes, at most 65536 are accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.size());
        const auto read = read_regular_file(root.write("f", c.content).c_str(), c.max_bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(read.ok()) << read.error().text;
            EXPECT_EQ(c.content, *read);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(Failure::too_large, read.error().failure);
            EXPECT_EQ(c.error, read.error().text);
        }
    }
}

// A file that says it is empty but is not (as one still being written): the read stops one byte
// past the limit. Linux's /proc files are such files; macOS has none to hand.
TEST(File, SizeCapHoldsForFilesThatUnderstateTheirSize) {
    const char* understated = "/proc/self/status";
    if (!fs::exists(understated))
        GTEST_SKIP() << "needs " << understated << ", which only Linux has";
    // fstat says 0 bytes, so read_sized starts with a 1-byte buffer. Once that byte is read the
    // buffer grows to min(max(2, 4096), 11) = 11. Reads then fill it to 11, and the next pass
    // finds 11 over 10 and refuses with that count.
    const auto status = read_regular_file(understated, 10);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ("too large: 11 bytes, at most 10 are accepted", status.error().text);
}

TEST(File, OpenedDescriptorIsRegularAndClosedOnExec) {
    TempDir root;
    auto fd = open_regular_file(root.write("f", "x").c_str());
    ASSERT_TRUE(fd.ok()) << fd.error().text;
    // FD_CLOEXEC is the flag O_CLOEXEC sets. read_capped then takes its size from a fresh fstat of
    // the same descriptor.
    EXPECT_NE(0, ::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    auto content = read_capped(*fd, 10);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ("x", *content);
}

TEST(File, AppendingCreatesWithUmaskedModeAndRefusesOtherKindsAndLinks) {
    TempDir root;
    const Descriptor folder(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const fs::path log = root.path() / "app.log";
    // umask 022 clears the group and other write bits, so 0666 must be created as 0644. The mask
    // is restored right after the open so nothing else is affected.
    const mode_t old_mask = ::umask(022);
    {
        auto fd = open_for_appending(folder.get(), "app.log", 0666);
        ::umask(old_mask);
        ASSERT_TRUE(fd.ok()) << fd.error().text;
        // The open used O_NONBLOCK, which must be cleared before the descriptor is returned.
        EXPECT_EQ(0, ::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
        ASSERT_TRUE(write_all(fd->get(), "one\n"));
    }
    EXPECT_EQ(fs::perms(0644), fs::status(log).permissions());
    {
        // A second open of the existing file appends rather than truncating, so both lines appear
        // in order.
        auto fd = open_for_appending(folder.get(), "app.log", 0666);
        ASSERT_TRUE(fd.ok());
        ASSERT_TRUE(write_all(fd->get(), "two\n"));
    }
    EXPECT_EQ("one\ntwo\n", test_support::read_file(log));

    ASSERT_EQ(0, ::mkfifo((root.path() / "lonely").c_str(), 0600));
    const fs::path read_fifo = root.path() / "read";
    ASSERT_EQ(0, ::mkfifo(read_fifo.c_str(), 0600));
    // Holding a reader open lets the non-blocking write open succeed, so this FIFO is refused by
    // the type check after the open, not by ENXIO.
    const int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Socket socket(root.path() / "socket");
    ASSERT_TRUE(socket.bound());
    root.folder("folder");
    // A link is refused whatever it points at, and its target is left alone.
    const fs::path target = root.write("target", "kept\n");
    fs::create_symlink(target, root.path() / "link");
    fs::create_symlink(root.path() / "created-through-link", root.path() / "dangling");
    // /dev is the folder, so openat reaches null, a device that opens for writing and is refused
    // on its type.
    const Descriptor dev(::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dev);

    struct Case {
        int folder;
        const char* name;
        std::string error;
    };
    // EISDIR and ENOENT are neither ENXIO nor EOPNOTSUPP, so open_error passes their system text
    // through unchanged.
    const Case cases[] = {
        // Neither can be opened for writing (ENXIO on Linux; for the socket EOPNOTSUPP on macOS).
        {folder.get(), "lonely", "not a regular file (a FIFO)"},
        {folder.get(), "socket", "not a regular file (a socket)"},
        {folder.get(), "read", "not a regular file (a FIFO)"},
        {dev.get(), "null", "not a regular file (a device)"},
        {folder.get(), "folder", system_error_text(EISDIR)},
        {folder.get(), "missing/app.log", system_error_text(ENOENT)},
        {folder.get(), "link", "a symbolic link, which is not followed"},
        {folder.get(), "dangling", "a symbolic link, which is not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fd = within_seconds([&] { return open_for_appending(c.folder, c.name, 0666); });
        ASSERT_TRUE(fd.has_value()) << "the open blocked";
        ASSERT_FALSE(fd->ok());
        EXPECT_EQ(c.error, fd->error().text);
    }
    // Both links were refused before anything went through them: the target keeps its content and
    // the dangling link's target is never created.
    EXPECT_EQ("kept\n", test_support::read_file(target));
    EXPECT_FALSE(fs::exists(root.path() / "created-through-link"));
    ::close(reader);
}

TEST(File, WriteAllReportsTheSystemError) {
    struct Case {
        const char* path;
        int flags;
        std::string error;
    };
    // A read-only descriptor makes write fail with EBADF, and /dev/full fails every write with
    // ENOSPC. A path missing on this system skips its case.
    const Case cases[] = {
        {"/dev/null", O_RDONLY, system_error_text(EBADF)},
        {"/dev/full", O_WRONLY, system_error_text(ENOSPC)}, // Linux only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (!fs::exists(c.path))
            continue;
        const int fd = ::open(c.path, c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const Result<void> written = write_all(fd, "x");
        ::close(fd);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(c.error, written.error().text);
    }

    // Larger than a pipe's buffer: only a loop over short writes gets it all through.
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    // One mebibyte exceeds a pipe's buffer, so writes block until the reader drains part of it and
    // may return short counts.
    const std::string big(1024 * 1024, 'b');
    // The reader stops only at end of file, which comes after ends[1] is closed below.
    auto drained = std::async(std::launch::async, [&] {
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<std::size_t>(n));
        return got;
    });
    EXPECT_TRUE(write_all(ends[1], big));
    ::close(ends[1]);
    EXPECT_EQ(big, drained.get());
    ::close(ends[0]);
}

TEST(File, DescriptorClosesWhatItHolds) {
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        Descriptor first(a);
        Descriptor second(b);
        // Move-assignment closes the target's own descriptor before taking the other. It leaves
        // the source at -1, which tests false.
        second = std::move(first); // closes b, takes a
        EXPECT_FALSE(is_open(b));
        EXPECT_TRUE(is_open(a));
        EXPECT_FALSE(first); // NOLINT(bugprone-use-after-move): what a move leaves is the point
        Descriptor third(std::move(second));
        EXPECT_EQ(a, third.get());
        // release hands a back and leaves third at -1, so third's destructor closes nothing and a
        // stays open after the block.
        EXPECT_EQ(a, third.release());
    }
    EXPECT_TRUE(is_open(a)); // released: the caller's to close
    ::close(a);
}

} // namespace
} // namespace ostrel::file
