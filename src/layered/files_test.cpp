#include "layered/files.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "layered/merged.hpp"
#include "layered/test_values.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::layered {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_values::json_table;
using ::testing::HasSubstr;

TEST(FindUpwards, SearchesParentsForRegularFilesOnly) {
    TempDir root;
    const auto file = root.write("top/App.toml", "");
    fs::create_directories(root.path() / "top/mid/App.toml"); // a folder: does not count
    fs::create_directories(root.path() / "top/mid/leaf");
    root.write("top/mid/leaf/child/App.toml", ""); // below the start: not searched
    fs::create_directories(root.path() / "linked");
    fs::create_symlink(file, root.path() / "linked/App.toml");
    fs::create_directories(root.path() / "dangling/below");
    fs::create_symlink(root.path() / "missing", root.path() / "dangling/App.toml");
    fs::create_directories(root.path() / "other/below");
    root.write("other/below/App.toml", "");

    struct Case {
        fs::path start;
        fs::path relative;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {root.path() / "top/mid/leaf", "App.toml", file},
        {root.path() / "top/mid/leaf/", "App.toml", file},
        {root.path() / "top", "App.toml", file},
        {root.path() / "top/not/there", "App.toml", file},
        {root.path() / "linked", "App.toml", root.path() / "linked/App.toml"},
        {root.path() / "dangling/below", "App.toml", std::nullopt},
        {root.path() / "other", "App.toml", std::nullopt},
        {root.path() / "top/mid", "leaf/child/App.toml",
         root.path() / "top/mid/leaf/child/App.toml"},
        {root.path() / "other", file, file},
        {"/", root.path() / "top/mid/App.toml", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.string() + " + " + c.relative.string());
        EXPECT_EQ(c.expected, find_upwards(c.start, c.relative));
    }
}

TEST(IsTrustedSettingsFile, OwnerIsTheUserOrRootAndNobodyElseWrites) {
    struct Case {
        uid_t owner;
        mode_t mode;
        bool trusted;
    };
    const uid_t user = 1000;
    const Case cases[] = {
        {user, 0644, true},  {0, 0644, true},     {user, 0600, true},   {user, 0755, true},
        {user, 0664, false}, {user, 0646, false}, {0, 0620, false},     {0, 0602, false},
        {1001, 0644, false}, {1001, 0600, false}, {65534, 0444, false}, {user, 04755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
        EXPECT_EQ(c.trusted, is_trusted_settings_file(c.owner, c.mode, user));
    }
}

TEST(FindSettingsFile, PassesOverFilesOthersCouldWriteAndSearchesOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user (uid 65534)";
    TempDir root;
    const auto own = root.write("App.toml", "a = 1\n");
    const auto foreign = root.write("mid/App.toml", "a = 2\n");
    ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
    const auto open_to_all = root.write("mid/leaf/App.toml", "a = 3\n");
    fs::permissions(open_to_all, fs::perms(0666));
    const auto group_writes = root.write("mid/leaf/deeper/App.toml", "a = 4\n");
    fs::permissions(group_writes, fs::perms(0664));
    root.folder("mid/leaf/deeper/start");

    const auto search = find_settings_file(root.path() / "mid/leaf/deeper/start", "App.toml", 0);
    ASSERT_TRUE(search.ok()) << search.error().text;
    ASSERT_TRUE(search->file.has_value());
    EXPECT_EQ(own, search->file->path);
    ASSERT_EQ(3u, search->passed_over.size());
    EXPECT_EQ(group_writes, search->passed_over[0].path);
    EXPECT_EQ(0664u, search->passed_over[0].mode);
    EXPECT_EQ(open_to_all, search->passed_over[1].path);
    EXPECT_EQ(0666u, search->passed_over[1].mode);
    EXPECT_EQ(foreign, search->passed_over[2].path);
    EXPECT_EQ(65534u, search->passed_over[2].owner);
    // What is read is what was judged: the descriptor the search opened, even once the path
    // names another file.
    fs::rename(own, root.path() / "moved.toml");
    root.write("App.toml", "a = 5\n");
    const auto table = read_toml_file(*search->file);
    ASSERT_TRUE(table.ok()) << table.error().text;
    EXPECT_EQ(1, table->at("a").as_int64());

    // For uid 65534 its own file is the one to obey, and root's files remain trusted.
    const auto for_nobody = find_settings_file(root.path() / "mid/leaf", "App.toml", 65534);
    ASSERT_TRUE(for_nobody.ok() && for_nobody->file.has_value());
    EXPECT_EQ(foreign, for_nobody->file->path);
}

TEST(FindSettingsFile, AbsoluteNameIsJudgedAlone) {
    TempDir root;
    const auto file = root.write("Http.toml", "");
    fs::permissions(file, fs::perms(0646));
    const auto search = find_settings_file(root.path() / "elsewhere", file, ::geteuid());
    ASSERT_TRUE(search.ok()) << search.error().text;
    EXPECT_FALSE(search->file.has_value());
    ASSERT_EQ(1u, search->passed_over.size());
    EXPECT_EQ(file, search->passed_over[0].path);
    fs::permissions(file, fs::perms(0644));
    const auto trusted = find_settings_file(root.path() / "elsewhere", file, ::geteuid());
    ASSERT_TRUE(trusted.ok() && trusted->file.has_value());
    EXPECT_TRUE(trusted->passed_over.empty());
}

// The user's own folder is the last place looked at: a file the search finds wins, one it passes
// over does not hide the user's own, and the user's own file is judged by the same rule.
TEST(FindSettingsFile, UsersOwnFolderComesAfterTheSearch) {
    struct Case {
        const char* name;
        const char* found_above; // the file in the working folder's parent; nullptr: none
        fs::perms above_mode;
        fs::perms own_mode; // of the file in the user's folder
        const char* relative;
        const char* chosen; // "above", "own" or nullptr
        std::size_t passed_over;
    };
    const auto owner_only = fs::perms(0644);
    const auto all_write = fs::perms(0666);
    const Case cases[] = {
        {"the search finds one", "a = 1\n", owner_only, owner_only, "App.toml", "above", 0},
        {"the search finds none", nullptr, owner_only, owner_only, "App.toml", "own", 0},
        {"the one found is passed over", "a = 1\n", all_write, owner_only, "App.toml", "own", 1},
        {"the user's own is passed over too", nullptr, owner_only, all_write, "App.toml", nullptr,
         1},
        {"both passed over", "a = 1\n", all_write, all_write, "App.toml", nullptr, 2},
        {"a name with a folder", nullptr, owner_only, owner_only, "conf/App.toml", "own", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const auto start = root.folder("work/start");
        std::optional<fs::path> above;
        if (c.found_above) {
            above = root.write(fs::path("work") / c.relative, c.found_above);
            fs::permissions(*above, c.above_mode);
        }
        const auto own = root.write(fs::path("user") / c.relative, "a = 2\n");
        fs::permissions(own, c.own_mode);
        const auto search =
            find_settings_file(start, c.relative, ::geteuid(), root.path() / "user");
        ASSERT_TRUE(search.ok()) << search.error().text;
        EXPECT_EQ(c.passed_over, search->passed_over.size());
        if (!c.chosen) {
            EXPECT_FALSE(search->file.has_value());
            continue;
        }
        ASSERT_TRUE(search->file.has_value());
        EXPECT_EQ(std::string(c.chosen) == "own" ? own : *above, search->file->path);
    }

    // No user folder, or an absolute name: the search alone.
    TempDir root;
    const auto own = root.write("user/App.toml", "a = 2\n");
    const auto alone = find_settings_file(root.folder("work"), "App.toml", ::geteuid(), "");
    ASSERT_TRUE(alone.ok() && !alone->file);
    const auto absolute = root.path() / "elsewhere/Http.toml";
    const auto named = find_settings_file(root.path(), absolute, ::geteuid(), root.path() / "user");
    ASSERT_TRUE(named.ok() && !named->file);
}

TEST(FindSettingsFile, FilesTheUserCannotOpenAreJudgedByOwner) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens every file: an unreadable file needs an ordinary user";
    TempDir root;
    const auto file = root.write("App.toml", "a = 1\n");
    fs::permissions(file, fs::perms(0));
    // The tester's own unreadable file is meant for the agent: that is an error to report.
    const auto own = find_settings_file(root.path(), "App.toml", ::geteuid());
    ASSERT_FALSE(own.ok());
    EXPECT_THAT(own.error().text, HasSubstr("could not read TOML file " + file.string() + ": "));
    // Someone else's is passed over without being read.
    const auto foreign = find_settings_file(root.path(), "App.toml", ::geteuid() + 1);
    ASSERT_TRUE(foreign.ok()) << foreign.error().text;
    EXPECT_EQ(1u, foreign->passed_over.size());
}

// Links made by another user in the folders above, pointing at files of root or of the user: each
// link on the way is judged by its own owner, and one of someone else's is passed over, whatever
// it points at.
TEST(FindSettingsFile, LinksOnTheWayMustBeTheUsersOrRoots) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give links to other users";
    const uid_t user = 4242;
    const uid_t other = 65534;
    TempDir root;
    const auto own = root.write("App.toml", "a = 1\n");
    ASSERT_EQ(0, ::chown(own.c_str(), user, user));
    // Root's file that is no settings file: obeyed, it would stop every start.
    const auto system_file = root.write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    const auto own_elsewhere = root.write("mine/settings.toml", "a = 2\n");
    ASSERT_EQ(0, ::chown(own_elsewhere.c_str(), user, user));
    const auto roots_toml = root.write("etc/app.toml", "a = 3\n");
    const auto link = [](const fs::path& target, const fs::path& at, uid_t owner) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
        EXPECT_EQ(0, ::lchown(at.c_str(), owner, owner)) << at;
    };

    struct Case {
        const char* what;
        fs::path start;
        std::optional<fs::path> found; // none: the user's own file further up
        std::vector<std::pair<fs::path, uid_t>> passed_over;
        std::optional<std::int64_t> a;
    };
    const fs::path& r = root.path();
    link(system_file, r / "foreign/App.toml", other);
    link(system_file, r / "chain/hop", other);
    link(r / "chain/hop", r / "chain/App.toml", user);
    link("../etc", r / "through/etc", other);
    link("etc/app.toml", r / "through/App.toml", user);
    link(own_elsewhere, r / "own/App.toml", user);
    link("../etc/app.toml", r / "roots/App.toml", 0);
    link(r / "missing.toml", r / "dangling/App.toml", user);
    link("loop-b", r / "loop/App.toml", user);
    link("App.toml", r / "loop/loop-b", user);
    const Case cases[] = {
        {"another user's link to root's file",
         r / "foreign",
         std::nullopt,
         {{r / "foreign/App.toml", other}},
         1},
        {"the user's link through another user's link",
         r / "chain",
         std::nullopt,
         {{r / "chain/hop", other}},
         1},
        {"a link through another user's link to a folder",
         r / "through",
         std::nullopt,
         {{r / "through/etc", other}},
         1},
        {"the user's own link to the user's file", r / "own", r / "own/App.toml", {}, 2},
        {"root's link to root's file", r / "roots", r / "roots/App.toml", {}, 3},
        {"a dangling link: nothing there", r / "dangling", std::nullopt, {}, 1},
        {"links that go round: nothing there", r / "loop", std::nullopt, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto search = find_settings_file(c.start, "App.toml", user);
        ASSERT_TRUE(search.ok()) << search.error().text;
        ASSERT_TRUE(search->file.has_value());
        EXPECT_EQ(c.found.value_or(own), search->file->path);
        std::vector<std::pair<fs::path, uid_t>> passed;
        for (const PassedOver& p : search->passed_over) {
            passed.emplace_back(p.path, p.owner);
            EXPECT_EQ(0777u, p.mode);
        }
        EXPECT_EQ(c.passed_over, passed);
        const auto table = read_toml_file(*search->file);
        ASSERT_TRUE(table.ok()) << table.error().text;
        EXPECT_EQ(c.a, table->at("a").as_int64());
    }
}

TEST(PassedOverText, NamesFileOwnerModeAndTheFix) {
    const std::string foreign = passed_over_text({"/tmp/shared/App.toml", 4242, 0644}, 1000);
    EXPECT_EQ(
        "settings file /tmp/shared/App.toml is not used: it belongs to uid 4242 and has "
        "mode 0644, and a settings file is obeyed only when it belongs to the user running "
        "the agent, uid 1000, or to root, and no one else may write it; to use its "
        "settings, copy them into a file of your own",
        std::regex_replace(foreign, std::regex(R"([a-z_][a-z0-9_-]* \((uid [0-9]+)\))"), "$1"));
    const std::string writable = passed_over_text({"/srv/it's/App.toml", 1000, 0666}, 1000);
    EXPECT_THAT(writable, HasSubstr("has mode 0666"));
    EXPECT_THAT(writable, ::testing::EndsWith("to use it, let only its owner write it: chmod go-w "
                                              "'/srv/it'\\''s/App.toml'"));
}

TEST(ReadToml, MapsTomlTypesToValues) {
    TempDir root;
    const auto file = root.write("App.toml", R"(port = 8080
ratio = 0.5
whole = 8080.0
on = true
name = "x"
list = [1, "a"]
day = 1979-05-27
clock = 07:32:00
stamp = 1979-05-27T07:32:00Z
[default]
address = "127.0.0.1"
[default.shutdown]
grace = 2
)");
    auto table = read_toml_file(file);
    ASSERT_TRUE(table.ok()) << table.error().text;
    // Dates and times keep their TOML text but are neither text nor a table to merge into.
    const std::pair<std::string, std::string> dates[] = {
        {"day", "the date or time 1979-05-27"},
        {"clock", "the date or time 07:32:00"},
        {"stamp", "the date or time 1979-05-27T07:32:00Z"},
    };
    for (const auto& [key, description] : dates) {
        SCOPED_TRACE(key);
        EXPECT_EQ(description, describe(table->at(key)));
        EXPECT_FALSE(table->at(key).is_string());
        EXPECT_FALSE(is_table(table->at(key)));
        table->erase(key);
    }
    EXPECT_EQ(json_table(R"({"port": 8080, "ratio": 0.5, "whole": 8080.0, "on": true, "name": "x",
                            "list": [1, "a"],
                            "default": {"address": "127.0.0.1", "shutdown": {"grace": 2}}})"),
              *table)
        << boost::json::serialize(*table);
    EXPECT_TRUE(table->at("whole").is_double());
    EXPECT_TRUE(table->at("port").is_int64());
    EXPECT_TRUE(is_table(table->at("default")));
}

TEST(ReadToml, DatesAreNoTextAndNoTableToTypedReads) {
    const auto file = parse_toml(
        "path = 2024-01-01\nshutdown = 07:00:00\n[nested]\nwhen = 2024-01-01\n", "TOML file x");
    ASSERT_TRUE(file.ok()) << file.error().text;
    Merged merged;
    merged.add({"defaults", json_table(R"({"shutdown": {"grace": 2}, "nested": {"a": 1}})")});
    merged.add({"TOML file x", *file});
    EXPECT_EQ("path: expected text, found the date or time 2024-01-01 (TOML file x)",
              merged.get<std::string>("path").error().text);
    EXPECT_EQ("path: expected text or null, found the date or time 2024-01-01 (TOML file x)",
              merged.get<std::optional<std::string>>("path").error().text);
    // A date replaces a table instead of merging into it, so nothing below it remains.
    EXPECT_EQ("shutdown.grace: missing",
              read_whole_number(merged.find("shutdown.grace"), 0, 10).error().text);
    // A table still merges over a table, dates and all.
    EXPECT_EQ(1, read_whole_number(merged.find("nested.a"), 0, 10).value());
    EXPECT_FALSE(merged.get<std::string>("nested.when").ok());
}

TEST(ReadToml, ErrorsNameTheFileAndThePlace) {
    TempDir root;
    const auto broken = root.write("broken.toml", "a = 1\nb = = 2\n");
    const auto result = read_toml_file(broken);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text, HasSubstr("TOML file " + broken.string()));
    EXPECT_THAT(result.error().text, HasSubstr("line 2, column"));

    const auto bad_text = root.write("bad.toml", "a = \"\xff\"\n");
    EXPECT_FALSE(read_toml_file(bad_text).ok());

    const auto missing = read_toml_file(root.path() / "missing.toml");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ("could not read TOML file " + (root.path() / "missing.toml").string() + ": " +
                  test_support::system_error_text(ENOENT),
              missing.error().text);

    const auto folder = read_toml_file(root.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_THAT(folder.error().text, HasSubstr("not a regular file (a folder)"));

    const auto large =
        root.write("large.toml", "a = 1\n" + std::string(max_settings_file_bytes, '#'));
    const auto refused = read_toml_file(large);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text,
                HasSubstr("too large: 1048582 bytes, at most 1048576 are accepted"));
}

TEST(ReadToml, InputsThatReachFaultsOfTheParserAreRefusedCleanly) {
    // Each of these once stopped the process inside the parser: an assertion on a table header,
    // or undefined behaviour when testing a non-ASCII character for white space.
    using namespace std::string_view_literals;
    for (const std::string_view text :
         {"[&"sv, "[[[1]]]"sv, "[[="sv, "[ !]\n"sv, "a = 1\n[\0x]\n"sv, "\xc3\xa9"sv,
          "a = 1 \xc3\xa9\n"sv, "\xef\xb3\xbf"sv, "\xcc\xaa"sv}) {
        SCOPED_TRACE(text);
        const auto result = parse_toml(std::string(text), "TOML file t.toml");
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(result.error().text, HasSubstr("could not parse TOML file t.toml: "));
    }
    // The same character test on valid text: after a line-ending backslash in a multi-line string.
    const auto continued = parse_toml("s = \"\"\"\\\n  \xc2\xa7\"\"\"\n", "t.toml");
    ASSERT_TRUE(continued.ok()) << continued.error().text;
    EXPECT_EQ(continued->at("s").as_string(), "\xc2\xa7");
}

TEST(ReadToml, NestingPastTheBoundIsRefusedBeforeParsing) {
    // One table header of 20,000 parts, 40 KB: parsed, it would exhaust the stack.
    std::string header = "[a";
    for (int i = 1; i < 20000; ++i)
        header += ".a";
    TempDir root;
    const auto deep = root.write("App.toml", "server_port = 1\n" + header + "]\n");
    const auto refused = read_toml_file(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ("could not parse TOML file " + deep.string() +
                  ": nested more than 64 levels deep (table header and dotted key parts, arrays "
                  "and inline tables) at line 2, column 129",
              refused.error().text);

    // At the bound the document parses, into a tree that deep.
    std::string at_bound = "[t";
    for (std::size_t i = 2; i < max_nesting; ++i)
        at_bound += ".t";
    at_bound += "]\nk = 1\n";
    const auto parsed = parse_toml(at_bound, "TOML file t.toml");
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    const Value* value = parsed->if_contains("t");
    for (std::size_t level = 2; level < max_nesting && value != nullptr; ++level)
        value = value->as_object().if_contains("t");
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(1, value->as_object().at("k").as_int64());
}

TEST(ReadToml, FifoIsRefusedWithoutWaitingForAWriter) {
    TempDir root;
    const fs::path fifo = root.path() / "App.toml";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A writer that would feed a valid document to any reader that waited for it.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "a = 1\n", 6);
            ::close(fd);
        }
    });
    const auto result = read_toml_file(fifo);
    // Lets the writer's open return if the read above did not take the FIFO.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(release);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text, HasSubstr("not a regular file (a FIFO)"));
}

TEST(ParseJsonObject, AcceptsObjectsRefusesEverythingElse) {
    struct Case {
        std::string content;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {R"({"a": 1, "b": [null]})", ""},
        {"{}", ""},
        {"[1, 2]", "holds a list at the top level, expected a JSON object"},
        {"\"text\"", "holds text \"text\" at the top level, expected a JSON object"},
        {"\"a\\nb\"", "holds text \"a\\nb\" at the top level, expected a JSON object"},
        {"", "is empty, expected a JSON object"},
        {" \n ", "is empty, expected a JSON object"},
        {"{\"a\": \"\xff\"}", "is not valid UTF-8 at line 1, column 8"},
        {"{\n\"a\": \"\xed\xa0\x80\"}", "is not valid UTF-8 at line 2, column 7"},
        {"{\"a\": \"\xc3\"}", "is not valid UTF-8 at line 1, column 8"},
        {"{\"a\": 1,}", "is not valid JSON"},
        {"{\n  \"a\": tru }", "at line 2"},
        {"{\"a\": ", "is not valid JSON"},
        {"{} {}", "is not valid JSON"},
        {std::string(100000, '['), "is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        const auto result = parse_json_object(c.content, "JSON file /x/desktop.json");
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().text;
            EXPECT_EQ(boost::json::parse(c.content).as_object(), *result);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_THAT(result.error().text, HasSubstr("JSON file /x/desktop.json"));
            EXPECT_THAT(result.error().text, HasSubstr(c.error));
        }
    }
}

} // namespace
} // namespace ostrel::layered
