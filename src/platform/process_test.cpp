#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "platform/process_slots.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

using test_support::run_to_end;
using test_support::split_at_nul;

Result<ProcessOutcome> run_shell(const std::string& command, bool capture = true) {
    return run_to_end(run_program("sh", {"-c", command}, capture));
}

TEST(Process, ReportsHowTheProgramEnded) {
    struct Case {
        std::string command;
        std::optional<int> exit_code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
        {"kill -KILL $$", std::nullopt, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Result<ProcessOutcome> outcome = run_shell(c.command, false);
        ASSERT_TRUE(outcome) << outcome.error().text;
        EXPECT_EQ(outcome->exit_code, c.exit_code);
        EXPECT_EQ(outcome->signal, c.signal);
        EXPECT_EQ(outcome->success(), c.exit_code == 0);
    }
}

TEST(Process, CapturesStandardOutputAndErrorApartOnlyWhenAsked) {
    Result<ProcessOutcome> captured = run_shell("printf 'one\\ntwo'; echo noise >&2");
    ASSERT_TRUE(captured) << captured.error().text;
    EXPECT_EQ(captured->output, "one\ntwo");
    EXPECT_EQ(captured->error_output, "noise\n");

    Result<ProcessOutcome> discarded = run_shell("printf 'one\\ntwo'; echo noise >&2", false);
    ASSERT_TRUE(discarded) << discarded.error().text;
    EXPECT_EQ(discarded->output, "");
    EXPECT_EQ(discarded->error_output, "");
    EXPECT_TRUE(discarded->success());
}

TEST(Process, StandardInputIsEmpty) {
    Result<ProcessOutcome> outcome = run_shell("wc -c");
    ASSERT_TRUE(outcome) << outcome.error().text;
    std::istringstream count(outcome->output);
    int bytes = -1;
    count >> bytes;
    EXPECT_EQ(bytes, 0);
}

TEST(Process, KeepsOneMebibyteAndDrainsTheRest) {
    // Far more than a pipe holds, on both streams: the child must not block on either.
    Result<ProcessOutcome> outcome = run_shell("head -c 5000000 /dev/zero | tr '\\0' y >&2; "
                                               "head -c 5000000 /dev/zero | tr '\\0' x; exit 4");
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->exit_code, 4);
    ASSERT_EQ(outcome->output.size(), 1024u * 1024u);
    EXPECT_EQ(outcome->output.find_first_not_of('x'), std::string::npos);
    ASSERT_EQ(outcome->error_output.size(), 1024u * 1024u);
    EXPECT_EQ(outcome->error_output.find_first_not_of('y'), std::string::npos);
}

TEST(Process, StartFailureGivesTheSystemText) {
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
    struct Case {
        std::string program;
        std::string text;
    };
    const Case cases[] = {
        {"ostrel-no-such-program", test_support::system_error_text(ENOENT)},
        {(dir.path() / "missing").string(), test_support::system_error_text(ENOENT)},
        {(dir.path() / "not-executable").string(), test_support::system_error_text(EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        for (bool capture : {false, true}) {
            Result<ProcessOutcome> outcome = run_to_end(run_program(c.program, {}, capture));
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().text, c.text);
        }
    }
}

TEST(Process, EachArgumentArrivesAsOneArgvEntry) {
    const std::vector<std::string> arguments = {
        "with space",
        "\"double\"",
        "'single'",
        "$(echo injected)",
        "`echo injected`",
        "line\nbreak",
        "-n",
        "--help",
        "",
        "*",
        "back\\slash",
        "a;b|c&d",
        "ünï©ødé",
    };
    std::vector<std::string> argv = {"-c", "printf '%s\\0' \"$@\"", "sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Result<ProcessOutcome> outcome = run_to_end(run_program("sh", argv, true));
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(split_at_nul(outcome->output), arguments);
}

TEST(Process, TextHoldingANulIsRefusedBeforeAnythingStarts) {
    test_support::TempDir dir;
    const std::string marker = (dir.path() / "ran").string();
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::string text;
    };
    const Case cases[] = {
        {"sh",
         {"-c", std::string("touch '") + marker + "'", std::string("x\0y", 3)},
         "argument 3 holds a NUL character, which cannot be passed on intact"},
        {std::string("sh\0-c", 5),
         {},
         "the program name holds a NUL character, which cannot be passed on intact"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<ProcessOutcome> outcome = run_to_end(run_program(c.program, c.arguments, true));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, c.text);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(Process, ChildInheritsOnlyTheStandardDescriptors) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 100), 100);
    ::close(leaked);

    Result<ProcessOutcome> outcome = run_to_end(run_program("ls", {"-1", "/dev/fd/"}, true));
    ::close(100);
    ASSERT_TRUE(outcome) << outcome.error().text;
    std::set<std::string> extra;
    std::istringstream lines(outcome->output);
    for (std::string line; std::getline(lines, line);)
        if (line != "0" && line != "1" && line != "2")
            extra.insert(line);
    // ls itself holds the folder it lists open.
    EXPECT_LE(extra.size(), 1u) << outcome->output;
    EXPECT_EQ(extra.count("100"), 0u) << outcome->output;
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
    // The agent ignores SIGPIPE for itself; a helper writing into a closed pipe must still die.
    // A shell cannot undo a SIGPIPE it was started ignoring, so it would survive this.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Result<ProcessOutcome> outcome = run_shell("kill -PIPE $$; exit 0", false);
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(outcome->signal, SIGPIPE);
    EXPECT_EQ(outcome->exit_code, std::nullopt);
}

TEST(Process, GrandchildHoldingTheOutputDoesNotDelayTheEnd) {
    Result<ProcessOutcome> outcome = run_shell("sleep 60 & echo $!", true);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_TRUE(outcome->success());
    int grandchild = std::stoi(outcome->output);
    ::kill(grandchild, SIGKILL);
}

TEST(Process, HangingChildDoesNotBlockAnotherRun) {
    namespace asio = boost::asio;
    test_support::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    asio::io_context io; // one thread: waiting must not occupy it
    auto hanging = asio::co_spawn(
        io,
        run_program("sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"}, false),
        asio::use_future);
    auto quick = asio::co_spawn(io, run_program("sh", {"-c", "exit 7"}, true), asio::use_future);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (quick.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Result<ProcessOutcome> quick_outcome = quick.get();
    ASSERT_TRUE(quick_outcome) << quick_outcome.error().text;
    EXPECT_EQ(quick_outcome->exit_code, 7);
    EXPECT_NE(hanging.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    std::string pid_text;
    while ((pid_text = test_support::read_file(pid_file)).empty() &&
           std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(pid_text.empty());
    ::kill(std::stoi(pid_text), SIGKILL);
    while (hanging.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Result<ProcessOutcome> hanging_outcome = hanging.get();
    ASSERT_TRUE(hanging_outcome) << hanging_outcome.error().text;
    EXPECT_EQ(hanging_outcome->signal, SIGKILL);
}

TEST(Process, ManyRunsAtOnceOnSeveralThreads) {
    namespace asio = boost::asio;
    asio::io_context io;
    std::vector<std::future<Result<ProcessOutcome>>> runs;
    for (int i = 0; i < 16; ++i)
        runs.push_back(asio::co_spawn(
            io,
            run_program("sh", {"-c", "head -c 200000 /dev/zero; exit " + std::to_string(i)}, true),
            asio::use_future));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&io] { io.run_for(std::chrono::seconds(30)); });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(0)), std::future_status::ready);
        Result<ProcessOutcome> outcome = runs[i].get();
        ASSERT_TRUE(outcome) << outcome.error().text;
        EXPECT_EQ(outcome->exit_code, i);
        EXPECT_EQ(outcome->output.size(), 200000u);
    }
}

TEST(Process, RunsPastTheBoundAreRefusedUntilOneEnds) {
    namespace asio = boost::asio;
    test_support::TempDir dir;
    asio::io_context io;
    std::vector<std::future<Result<ProcessOutcome>>> hanging;
    for (std::size_t i = 0; i < max_running_programs; ++i) {
        const auto pid_file = dir.path() / std::to_string(i);
        hanging.push_back(asio::co_spawn(
            io,
            run_program("sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"},
                        false),
            asio::use_future));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto run_until = [&](auto done) {
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_for(std::chrono::milliseconds(10));
        return done();
    };
    std::vector<int> pids;
    ASSERT_TRUE(run_until([&] {
        pids.clear();
        for (std::size_t i = 0; i < max_running_programs; ++i)
            if (const auto text = test_support::read_file(dir.path() / std::to_string(i));
                !text.empty() && text.back() == '\n')
                pids.push_back(std::stoi(text));
        return pids.size() == max_running_programs;
    }));

    // One more is refused at once, without starting anything.
    auto refused = asio::co_spawn(io, run_program("sh", {"-c", "exit 0"}, false), asio::use_future);
    ASSERT_TRUE(run_until(
        [&] { return refused.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    Result<ProcessOutcome> refusal = refused.get();
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error().text, "16 helper programs are running, the most at once");

    // Once one has ended, the next run starts.
    ::kill(pids.front(), SIGKILL);
    ASSERT_TRUE(run_until([&] {
        return hanging.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    auto next = asio::co_spawn(io, run_program("sh", {"-c", "exit 4"}, false), asio::use_future);
    ASSERT_TRUE(run_until(
        [&] { return next.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    Result<ProcessOutcome> outcome = next.get();
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->exit_code, 4);

    for (std::size_t i = 1; i < pids.size(); ++i)
        ::kill(pids[i], SIGKILL);
    run_until([&] {
        return std::all_of(hanging.begin(), hanging.end(), [](auto& run) {
            return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    });
}

} // namespace
} // namespace ostrel::platform
