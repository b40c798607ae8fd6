/*
 * Drives a Loader against real files in scratch directories and checks which directories it
 * searches, which file it settles on, how it reports failures and what its lookups return
 * afterwards. A typical test sets the base name, adds directories and defaults, calls read(), and
 * only then asks for the file used, values, lists or keys. Tests that depend on the working
 * directory change it through a guard object; since that directory and the environment belong to
 * the whole process, such tests must not run in parallel threads.
 */
#include "lib/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/config/support.hpp"

namespace quorvel::config {
namespace {

using namespace testing;

// Runs with the working directory (and $PWD) set to `dir`, then restores both.
class InDir {
  public:
    // The old directory is captured before anything changes. $PWD has to move along with it,
    // because the loader is expected to take the directory's name from there when it fits.
    explicit InDir(const std::string& dir) : old_(std::filesystem::current_path()) {
        const char* pwd = std::getenv("PWD");
        if (pwd != nullptr) old_pwd_ = pwd;
        // Throws if `dir` cannot be entered. $PWD is still untouched at that point, which matters
        // because the destructor does not run for an object whose constructor threw.
        std::filesystem::current_path(dir);
        ::setenv("PWD", dir.c_str(), 1);
    }
    ~InDir() {
        std::filesystem::current_path(old_);
        if (old_pwd_.empty()) {
            ::unsetenv("PWD");
        } else {
            ::setenv("PWD", old_pwd_.c_str(), 1);
        }
    }

  private:
    std::filesystem::path old_;
    // Empty when $PWD was unset, which the destructor takes as the sign to unset it again.
    std::string old_pwd_;
};

// The directories are added in the order given, which is also the order of the search. No defaults
// are set; tests that need them add them before read().
Loader loader_for(const std::vector<std::string>& dirs) {
    Loader l;
    l.set_base_name("quorvel");
    for (const std::string& d : dirs) l.add_search_dir(d);
    return l;
}

// In `a/./b/../../c` the first `..` cancels b and the second cancels a, leaving `c`. A `..` with
// nothing left to cancel is kept in a relative path, so `a/../..` gives `..`, but is dropped at
// the root, so `/..` gives `/`.
TEST(CleanPath, MatchesGoFilepathClean) {
    const std::pair<std::string, std::string> cases[] = {
        {"/etc/quorvel/", "/etc/quorvel"},
        {"//etc//quorvel/./x/..", "/etc/quorvel"},
        {"/..", "/"},
        {"/", "/"},
        {"", "."},
        {"a/../..", ".."},
        {"../../a/", "../../a"},
        {"a/./b/../../c", "c"},
        {"/a/b/../../../c", "/c"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_path(in), want) << in;
}

// Seven directories go in and four come out: the first three all name the scratch directory and
// the next two its `sub`. The first mention fixes a directory's place in the order.
TEST(SearchDirs, AreCleanAbsoluteAndUnique) {
    ScratchDir tmp;
    std::filesystem::create_directories(tmp.path() + "/sub");
    // Declared after `tmp` and so destroyed before it: the process has left the scratch directory
    // by the time `tmp` goes.
    InDir in(tmp.path());
    Loader l = loader_for({".", tmp.path(), tmp.path() + "/", "sub/", "./sub/../sub", "/etc", "/etc/quorvel/"});
    EXPECT_EQ(l.search_dirs(), (std::vector<std::string>{tmp.path(), tmp.path() + "/sub", "/etc", "/etc/quorvel"}));
}

// The system's own answer for the working directory has symbolic links resolved, so the name
// `link` can only come from $PWD.
TEST(SearchDirs, WorkingDirectoryKeepsTheNameItWasReachedBy) {
    ScratchDir tmp;
    std::filesystem::create_directories(tmp.path() + "/real");
    std::filesystem::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/link");
    {
        InDir in(tmp.path() + "/link");
        EXPECT_EQ(loader_for({"."}).search_dirs(), std::vector<std::string>{tmp.path() + "/link"});
    }
    {
        // A $PWD naming another directory is not believed.
        InDir in(tmp.path() + "/real");
        ::setenv("PWD", "/", 1);
        // The guard's destructor puts back the $PWD saved before this block, so the false value
        // does not reach later tests.
        EXPECT_EQ(loader_for({"."}).search_dirs(), std::vector<std::string>{tmp.path() + "/real"});
    }
}

// The message lists the directories after cleaning: three were added, but the one with the
// trailing slash is the same as the first. A directory that does not exist is listed like the
// others and is no error of its own.
TEST(Read, NotFoundNamesBaseAndDirectories) {
    ScratchDir tmp;
    // Only exact names count: none of these is quorvel.<ext>.
    tmp.write("quorvel.YAML", "a: 1\n");
    tmp.write("Quorvel.json", "{}");
    tmp.write("quorvel", "a=1\n");
    tmp.write("quorvel.ini", "a=1\n");
    Loader l = loader_for({tmp.path(), tmp.path() + "/", tmp.path() + "/missing"});
    EXPECT_EQ(l.read(), "Config File \"quorvel\" Not Found in \"[" + tmp.path() + " " + tmp.path() + "/missing]\"");
    EXPECT_EQ(l.file_used(), "");

    Loader odd;
    odd.set_base_name("q\"v");
    odd.add_search_dir(tmp.path() + "/a\\b\tc");
    // Quotes, backslashes and tabs appear escaped in the message, in the base name as well as in
    // the directories. The literal here escapes them once more for C++.
    EXPECT_EQ(odd.read(), "Config File \"q\\\"v\" Not Found in \"[" + tmp.path() + "/a\\\\b\\tc]\"");

    EXPECT_EQ(loader_for({}).read(), R"(Config File "quorvel" Not Found in "[]")");
}

// Directories form the outer order and extensions the inner one. The first path found present ends
// the search even if it then cannot be read, so a later good file does not hide a bad earlier one.
TEST(Read, FirstPresentPathWins) {
    struct Case {
        const char* name;
        // Neither directory exists when this is called. `put` creates the parent of what it
        // writes, but a row that makes a link first has to create the directory itself.
        std::function<void(const std::string& one, const std::string& two)> setup;
        std::string want;  // path under the scratch dir, or the error with {} for it
    };
    auto put = [](const std::string& path, const std::string& text = "a: 1\n") {
        // Without the parent directory the stream below would fail to open without any report, and
        // the row would run without its file.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    };
    const Case cases[] = {
        {"directory order beats extension order",
         [&](auto& one, auto& two) {
             put(one + "/quorvel.yaml");
             put(two + "/quorvel.json", "{}");
         },
         "one/quorvel.yaml"},
        {"json before yaml in one directory",
         [&](auto& one, auto&) {
             put(one + "/quorvel.yaml");
             put(one + "/quorvel.json", "{}");
         },
         "one/quorvel.json"},
        {"yml before properties",
         [&](auto&, auto& two) {
             put(two + "/quorvel.properties", "a=1\n");
             put(two + "/quorvel.yml");
         },
         "two/quorvel.yml"},
        {"prop before hcl",
         [&](auto& one, auto&) {
             put(one + "/quorvel.hcl", "a = 1\n");
             put(one + "/quorvel.prop", "a=1\n");
         },
         "one/quorvel.prop"},
        {"a dangling link is absent",
         [&](auto& one, auto&) {
             std::filesystem::create_directories(one);
             std::filesystem::create_symlink(one + "/nowhere", one + "/quorvel.json");
             put(one + "/quorvel.toml", "a = 1\n");
         },
         "one/quorvel.toml"},
        {"a link to a file is the file",
         [&](auto& one, auto& two) {
             put(two + "/target.yaml");
             std::filesystem::create_directories(one);
             std::filesystem::create_symlink(two + "/target.yaml", one + "/quorvel.yaml");
         },
         "one/quorvel.yaml"},
        {"a directory ends the search and fails to read",
         [&](auto& one, auto& two) {
             std::filesystem::create_directories(one + "/quorvel.json");
             put(one + "/quorvel.toml", "a = 1\n");
             put(two + "/quorvel.json", "{}");
         },
         "read {}/one/quorvel.json: is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so that files left by one row cannot decide the next.
        ScratchDir tmp;
        const std::string one = tmp.path() + "/one", two = tmp.path() + "/two";
        c.setup(one, two);
        Loader l = loader_for({one, two});
        std::optional<std::string> err = l.read();
        // A `{}` marks a row that expects an error. The scratch path is known only at run time, so
        // it is filled in here, and no file may count as used.
        if (auto brace = c.want.find("{}"); brace != std::string::npos) {
            EXPECT_EQ(err, std::string(c.want).replace(brace, 2, tmp.path()));
            EXPECT_EQ(l.file_used(), "");
        } else {
            EXPECT_EQ(err, std::nullopt);
            EXPECT_EQ(l.file_used(), tmp.path() + "/" + c.want);
        }
    }
}

// Permission checks do not apply to root, so these run only as another user.
TEST(Read, PermissionRules) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    ScratchDir tmp;
    // Below a directory that cannot be searched, a file is absent...
    tmp.write("locked/quorvel.json", "{}");
    // ...while a file that cannot be read is present and fails.
    std::string unreadable = tmp.write("open/quorvel.yaml", "a: 1\n");
    tmp.write("open/quorvel.hcl", "a = 1\n");
    const std::string locked = tmp.path() + "/locked";
    ::chmod(locked.c_str(), 0);
    ::chmod(unreadable.c_str(), 0);
    // The search passes over the locked directory, finds quorvel.yaml and stops with its error. It
    // does not go on to the readable quorvel.hcl beside it.
    EXPECT_EQ(loader_for({locked, tmp.path() + "/open"}).read(), "open " + unreadable + ": permission denied");
    ::chmod(locked.c_str(), 0700);
}

// One loader reads twice, with the file cut short in between. The failed second read must forget
// the values and the file name of the first, leaving only the defaults to answer.
TEST(Read, ParseErrorIsPrefixedAndDropsEarlierValues) {
    ScratchDir tmp;
    std::string path = tmp.write("quorvel.json", R"({"host": "h"})");
    Loader l = loader_for({tmp.path()});
    l.set_default("port", "5038");
    ASSERT_EQ(l.read(), std::nullopt);
    EXPECT_EQ(l.get("host"), str("h"));

    tmp.write("quorvel.json", R"({"host": )");
    std::optional<std::string> err = l.read();
    ASSERT_TRUE(err.has_value());
    // Only the prefix is checked, which leaves the wording after it to the JSON parser.
    EXPECT_TRUE(err->starts_with("While parsing config: ")) << *err;
    EXPECT_EQ(l.file_used(), "");
    EXPECT_EQ(l.get("host"), std::nullopt);
    EXPECT_EQ(l.get("port"), str("5038"));
}

// The same settings in every format: mixed-case keys are found, an empty
// text beats the default, a null or missing key gives the default.
TEST(Read, SettingsInEveryFormat) {
    struct Case {
        std::string ext;
        std::string body;
        // Differs by format because the properties files give text for every value: 5039 is
        // expected as str there and as num in JSON, TOML, YAML and HCL.
        Value port;
    };
    const Case cases[] = {
        {"json", R"({"Organization": "acme", "USERNAME": "", "host": null, "port": 5039, "secret": "s3"})",
         num("5039")},
        {"toml", "Organization = \"acme\"\nUSERNAME = \"\"\nport = 5039\nsecret = 's3'\n", num("5039")},
        {"yaml", "Organization: acme\nUSERNAME: ''\nhost: ~\nport: 5039\nsecret: s3\n", num("5039")},
        {"yml", "Organization: acme\nUSERNAME: \"\"\nhost:\nport: 5039\nsecret: \"s3\"\n", num("5039")},
        {"properties", "Organization = acme\nUSERNAME =\nport: 5039\nsecret s3\n", str("5039")},
        {"props", "Organization=acme\nUSERNAME=\nport=5039\nsecret=s3\n", str("5039")},
        {"prop", "Organization:acme\nUSERNAME:\nport:5039\nsecret:s3\n", str("5039")},
        {"hcl", "Organization = \"acme\"\nUSERNAME = \"\"\nport = 5039\nsecret = \"s3\"\n", num("5039")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        ScratchDir tmp;
        std::string path = tmp.write("quorvel." + c.ext, c.body);
        Loader l = loader_for({tmp.path()});
        // The defaults are set in mixed case as well, so the lookups below show that their names
        // fold like the keys of the file.
        l.set_default("Username", "admin");
        l.set_default("port", "5038");
        l.set_default("HOST", "127.0.0.1");
        ASSERT_EQ(l.read(), std::nullopt);
        EXPECT_EQ(l.file_used(), path);
        EXPECT_EQ(l.get("organization"), str("acme"));
        EXPECT_EQ(l.get("ORGANIZATION"), str("acme"));
        EXPECT_EQ(l.get("username"), str(""));
        EXPECT_EQ(l.get("Host"), str("127.0.0.1"));
        EXPECT_EQ(l.get("port"), c.port);
        EXPECT_EQ(l.get("secret"), str("s3"));
        EXPECT_EQ(l.get("publish_key"), std::nullopt);
    }
}

// A list setting: a list in every format, comma-separated text in the
// properties formats (and only there); the file's keys, whatever their values.
TEST(Read, ListsAndKeys) {
    const Value names = list_of({str("Hangup"), str("DialBegin"), str("QueueCallerJoin")});
    struct Case {
        std::string ext;
        std::string body;
        Value events;
    };
    // When text is split, blanks around a comma go but empty pieces stay: `Hangup,,DialBegin,`
    // gives four elements, the second and fourth empty, and a lone comma gives two. A value with
    // nothing but blanks gives an empty list, not a list of one empty text.
    const Case cases[] = {
        {"json", R"({"Events": ["Hangup", "DialBegin", "QueueCallerJoin"], "Host": "h", "x": null})", names},
        {"toml", "Events = ['Hangup', \"DialBegin\", \"QueueCallerJoin\"]\nHost = 'h'\n[x]\n", names},
        {"yaml", "Events:\n  - Hangup\n  - DialBegin\n  - QueueCallerJoin\nHost: h\nx: ~\n", names},
        {"hcl", "Events = [\"Hangup\", \"DialBegin\", \"QueueCallerJoin\",]\nHost = \"h\"\nx {}\n", names},
        {"properties", "Events = Hangup, DialBegin ,\tQueueCallerJoin\nHost=h\nx=\n", names},
        {"props", "events=Hangup,DialBegin,QueueCallerJoin\nhost=h\nX=${host}\n", names},
        {"prop", "events=Hangup,,DialBegin,\nhost=h\nx\n",
         list_of({str("Hangup"), str(""), str("DialBegin"), str("")})},
        {"properties", "events=\nhost=h\nx=1\n", list},
        {"properties", "events=   \nhost=h\nx=1\n", list},
        {"properties", "events= ,\nhost=h\nx=1\n", list_of({str(""), str("")})},
        // Text stays text where the format has lists of its own.
        {"json", R"({"events": "Hangup,DialBegin", "host": "h", "x": 1})", str("Hangup,DialBegin")},
        {"yaml", "events: Hangup, DialBegin\nhost: h\nx: 1\n", str("Hangup, DialBegin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext + ": " + c.body);
        ScratchDir tmp;
        tmp.write("quorvel." + c.ext, c.body);
        Loader l = loader_for({tmp.path()});
        ASSERT_EQ(l.read(), std::nullopt);
        EXPECT_EQ(l.get_list("EVENTS"), c.events);
        EXPECT_EQ(l.get("host"), str("h"));
        EXPECT_EQ(l.get_list("missing"), std::nullopt);
        // `x` is listed even where its value is null, a table or empty. In each row the order of
        // the file is also alphabetical, so this check does not tell the two orders apart.
        EXPECT_EQ(l.file_keys(), (std::vector<std::string>{"events", "host", "x"}));
    }
}

}  // namespace
}  // namespace quorvel::config
