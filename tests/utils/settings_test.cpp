/*
 * Tests a process-wide settings object that keeps an INI file under HOME/.config and
 * per-repository files in a repository's git directory, along with the helpers that pick the
 * config, data and log directories and resolve a .git entry. The object exists once per process,
 * so each SettingsTest case forks a child with a fresh temporary HOME and runs its checks there.
 * The parent then inspects the files on disk after the child's exit has run the object's
 * destructor. Small case tables drive parameterised fixtures through the same fork-and-check path,
 * covering version upgrades, symlinked targets, FIFOs, oversized files and a full tmpfs.
 */
#include "BrackmoorSettings.h"
#include "common.h"
#include "file_test_support.h"
#include "unshare_probe.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using filetest::readAll;
using filetest::writeAll;

// What a settings directory holds besides the settings file: a save leaves no temporary behind.
std::vector<std::string> namesIn(const fs::path& directory)
{
    // Names are gathered and then sorted, so comparing them against an expected vector does not
    // depend on the order in which the directory is iterated.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The settings object is created once per process, so every case runs in a child process with its
// own HOME; the child's exit runs the object's destructor as a real program's exit does.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the six X's in place, so the pattern must be a writable array; the
        // resulting directory becomes HOME for the child.
        char pattern[] = "/tmp/settings-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        // With HOME set to home, iniPath is where the settings object is expected to read and
        // write. Only .config is created, so most cases start with a settings directory that holds
        // no file.
        iniPath = home / ".config" / "Brackmoor.ini";
        fs::create_directories(home / ".config");
    }
    // remove_all also clears the FIFOs, links and mount-point directory that some cases leave
    // behind.
    void TearDown() override { fs::remove_all(home); }

    // Expectations that fail inside the child are not seen by the parent's gtest, so the child
    // turns them into its exit code. The parent waits for the child and reports a nonzero exit as
    // one failure.
    void inChild(const std::function<void()>& body)
    {
        // Flushing before fork keeps buffered output from being written twice, once by each
        // process.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // HOME is changed only in the child, so the object created there reads this case's
            // directory while the parent's environment is untouched.
            setenv("HOME", home.c_str(), 1);
            body();
            // std::exit, unlike _exit, runs static destructors; this is what lets the exit-time
            // save happen.
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        // A child that blocks (on a FIFO, say) is ended after a generous while, and fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        pid_t ended = 0;
        // The loop polls every 10 ms and stops when the child is reaped (ended == pid), when
        // waitpid fails (-1), or when the deadline passes with ended still 0.
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        if (ended == 0) {
            // The blocking waitpid after SIGKILL reaps the killed child, so no zombie is left
            // before the failure is reported.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the child did not end within 30 seconds";
        }
        // A waitpid error (-1) fails here instead of being read as an exit status.
        ASSERT_EQ(ended, pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child ended abnormally";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the child (see above)";
    }

    fs::path home;
    fs::path iniPath;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing)
{
    // Removing .config itself makes the final check cover the directory as well as the file:
    // reading defaults must create neither.
    fs::remove_all(home / ".config");
    inChild([] {
        EXPECT_EQ(BrackmoorSettings::instance().getValue(SLanguage, "0"), "0");
        EXPECT_EQ(BrackmoorSettings::instance().getRepoValue(SLanguage, "d"), "d");
    });
    EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(SettingsTest, KeysIgnoreCaseAndSaveKeepsHeaderWithSpacedEquals)
{
    // The key is stored in lowercase under a lowercase header. The lookup of SLanguage still finds
    // "1", and the save keeps both spellings, rewrites the line with spaces around '=', and
    // appends the new key as spelled in code.
    writeAll(iniPath, "[general]\nslanguage=1\n");
    inChild([] {
        EXPECT_EQ(BrackmoorSettings::instance().getValue(SLanguage, "0"), "1");
        BrackmoorSettings::instance().setValue(STheme, "dark");
    });
    EXPECT_EQ(readAll(iniPath), "[general]\nslanguage = 1\nSTheme = dark\n");
}

TEST_F(SettingsTest, UnchangedValueWritesNothingAndExitWritesAgain)
{
    // The path is copied into a local so that the lambda can capture it by value.
    const fs::path ini = iniPath;
    inChild([ini] {
        auto& settings = BrackmoorSettings::instance();
        settings.setValue(STheme, "light");
        EXPECT_EQ(readAll(ini), "[General]\nSTheme = light\n");
        // Deleting the file lets its continued absence show that neither of the next two calls
        // saved anything.
        fs::remove(ini);
        settings.setValue(STheme, "light");
        EXPECT_FALSE(fs::exists(ini)) << "an unchanged value was written";
        settings.setValue(SCustomTitle, "");
        EXPECT_FALSE(fs::exists(ini)) << "an empty value on an absent key was written";
    });
    // The destructor at exit writes the changed settings once more.
    EXPECT_EQ(readAll(iniPath), "[General]\nSTheme = light\n");
}

TEST_F(SettingsTest, EmptyValueOnAbsentKeyAddsNothing)
{
    // An empty value for a key that is not stored counts as no change, so no file is created.
    inChild([] { BrackmoorSettings::instance().setValue(STheme, ""); });
    EXPECT_FALSE(fs::exists(iniPath));
}

TEST_F(SettingsTest, ByteOrderMarkIsKeptAndNeverAdded)
{
    // A file that starts with the UTF-8 byte-order mark keeps it after a save. The second half
    // shows that a file without one does not gain it.
    const std::string bom = "\xEF\xBB\xBF";
    writeAll(iniPath, bom + "[General]\nSLanguage = 1\n");
    inChild([] { BrackmoorSettings::instance().setValue(STheme, "t"); });
    EXPECT_EQ(readAll(iniPath), bom + "[General]\nSLanguage = 1\nSTheme = t\n");

    writeAll(iniPath, "[General]\nSLanguage = 1\n");
    inChild([] { BrackmoorSettings::instance().setValue(STheme, "t"); });
    EXPECT_EQ(readAll(iniPath), "[General]\nSLanguage = 1\nSTheme = t\n");
}

// stored is the SVersion value written before the child runs, expectedOutput is the exact text
// checkAndUpdateVersion prints, and written says whether the file must afterwards hold the current
// version.
struct VersionCase {
    const char* stored;  // nullptr: no key
    const char* expectedOutput;
    bool written;
};

class VersionTest : public SettingsTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, CheckAndUpdateVersion)
{
    const VersionCase c = GetParam();
    // When stored is null no file is written, so that case exercises a settings file that does not
    // exist at all.
    const std::string original = c.stored ? std::string("[General]\nSVersion = ") + c.stored + "\n" : "";
    if (c.stored)
        writeAll(iniPath, original);
    // The captured output is written to a file because the child's memory is gone once it exits;
    // the parent reads the file back.
    const fs::path out = home / "stdout.txt";
    inChild([out] {
        ::testing::internal::CaptureStdout();
        BrackmoorSettings::instance().checkAndUpdateVersion();
        writeAll(out, ::testing::internal::GetCapturedStdout());
        // Whatever was stored, getVersion returns "v0.1.11" after the check.
        EXPECT_EQ(BrackmoorSettings::instance().getVersion(), "v0.1.11");
    });
    EXPECT_EQ(readAll(out), c.expectedOutput);
    if (c.written)
        EXPECT_EQ(readAll(iniPath), "[General]\nSVersion = v0.1.11\n");
    else
        EXPECT_EQ(readAll(iniPath), original);
}

// An older version is updated and logged. The same version is left alone, with no output and no
// write. An empty value and a missing key are both treated as a first run.
INSTANTIATE_TEST_SUITE_P(Stored, VersionTest, ::testing::Values(
    VersionCase{"v0.1.10",
                "BrackmoorSettings::checkAndUpdateVersion - Updating version from v0.1.10 to v0.1.11\n", true},
    VersionCase{"v0.1.11", "", false},
    VersionCase{"", "BrackmoorSettings::checkAndUpdateVersion - Setting initial version: v0.1.11\n", true},
    VersionCase{nullptr, "BrackmoorSettings::checkAndUpdateVersion - Setting initial version: v0.1.11\n", true}));

TEST_F(SettingsTest, EmptyStoredVersionReadsAsCurrent)
{
    // An empty stored version reads as the current one even without checkAndUpdateVersion being
    // called.
    writeAll(iniPath, "[General]\nSVersion = \n");
    inChild([] { EXPECT_EQ(BrackmoorSettings::instance().getVersion(), "v0.1.11"); });
}

TEST_F(SettingsTest, RepositorySettingsLiveInTheGitDirectory)
{
    // plain has a .git directory, sub has a .git file pointing to a module directory by a relative
    // path, and linked has a .git file holding an absolute worktree path. Each repository's values
    // must land in Brackmoor.ini inside the directory its .git entry resolves to.
    const fs::path plain = home / "plain", sub = home / "app" / "lib", linked = home / "linked";
    const fs::path moduleDir = home / "app" / ".git" / "modules" / "lib";
    const fs::path worktreeDir = home / "app" / ".git" / "worktrees" / "fix";
    fs::create_directories(plain / ".git");
    fs::create_directories(moduleDir);
    fs::create_directories(worktreeDir);
    writeAll(sub / ".git", "gitdir: ../.git/modules/lib\n");
    writeAll(linked / ".git", "gitdir: " + worktreeDir.string() + "\n");

    // Capturing by reference works here because the forked child has its own copy of the parent's
    // memory.
    inChild([&] {
        auto& settings = BrackmoorSettings::instance();
        settings.openRepoSettings(plain.string());
        settings.setRepoValue(SGitPath, "p");
        settings.openRepoSettings(sub.string());
        settings.setRepoValue(SGitPath, "s");
        settings.openRepoSettings(linked.string());
        settings.setRepoValue(SGitPath, "w");
        EXPECT_EQ(settings.getRepoValue(SGitPath, ""), "w");
        // With an empty path, reads return the default and a set goes nowhere. The same holds for
        // a path with no repository, which must not be created (checked below).
        settings.openRepoSettings("");
        EXPECT_EQ(settings.getRepoValue(SGitPath, "none"), "none");
        settings.setRepoValue(SGitPath, "lost");
        settings.openRepoSettings((home / "no-repo").string());
        settings.setRepoValue(SGitPath, "lost");
    });
    EXPECT_EQ(readAll(plain / ".git" / "Brackmoor.ini"), "[General]\nSGitPath = p\n");
    EXPECT_EQ(readAll(moduleDir / "Brackmoor.ini"), "[General]\nSGitPath = s\n");
    EXPECT_EQ(readAll(worktreeDir / "Brackmoor.ini"), "[General]\nSGitPath = w\n");
    EXPECT_FALSE(fs::exists(home / "no-repo"));
    EXPECT_FALSE(fs::exists(iniPath)) << "repository values leaked into the user settings";
}

TEST_F(SettingsTest, UnusableFilesGiveDefaults)
{
    // Two files must read as no settings: 64 KiB of generated bytes (NULs included) and 10 * 1024
    // * 1024 = 10485760 bytes of '='.
    std::string noise(1 << 16, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string big(10 * 1024 * 1024, '=');
    for (const std::string& content : {noise, big}) {
        writeAll(iniPath, content);
        inChild([] { EXPECT_EQ(BrackmoorSettings::instance().getValue(SLanguage, "0"), "0"); });
    }
    fs::remove(iniPath);
    // With a directory where the file belongs, reads give defaults, setValue returns false, and
    // the directory stays empty.
    fs::create_directories(iniPath);
    inChild([] {
        EXPECT_EQ(BrackmoorSettings::instance().getValue(SLanguage, "0"), "0");
        EXPECT_FALSE(BrackmoorSettings::instance().setValue(STheme, "x")) << "a directory was saved over";
    });
    EXPECT_TRUE(fs::is_directory(iniPath));
    EXPECT_TRUE(fs::is_empty(iniPath));
}

// A FIFO in place of the settings file, or a link to one, reads as no settings and is never
// opened for writing: either would wait for a peer that never comes.
TEST_F(SettingsTest, FifoInPlaceOfTheFileIsNeitherReadNorWritten)
{
    // This second FIFO lies outside .config; it serves as the link target in the link pass.
    const fs::path fifo = home / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "link to a FIFO" : "FIFO");
        // Each pass first removes whatever the previous pass left at iniPath.
        fs::remove(iniPath);
        if (throughLink)
            fs::create_symlink(fifo, iniPath);
        else
            ASSERT_EQ(mkfifo(iniPath.c_str(), 0600), 0);
        inChild([] {
            EXPECT_EQ(BrackmoorSettings::instance().getValue(SLanguage, "0"), "0");
            EXPECT_FALSE(BrackmoorSettings::instance().setValue(STheme, "dark")) << "a FIFO was saved over";
            // The failed save does not drop the change: the new value is still kept in memory for
            // this process.
            EXPECT_EQ(BrackmoorSettings::instance().getValue(STheme, ""), "dark");
        });
        // symlink_status does not follow links, so this shows that the FIFO itself, or the link's
        // target in the second pass, was not replaced by a regular file.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(throughLink ? fifo : iniPath)));
        if (throughLink) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(iniPath)));
        }
        // Only the settings entry remains, so a failed save leaves no temporary file beside it.
        EXPECT_EQ(namesIn(home / ".config"), std::vector<std::string>{"Brackmoor.ini"});
    }
}

// The settings file is read whole, so one past the bound of a small file (a runaway file, a link to
// a huge one) reads as no settings, as an unreadable one does; one at the bound is read. What was
// not read is never saved over: a save would keep only the new key.
TEST_F(SettingsTest, FileOverTheReadLimitReadsAsNoSettingsAndIsKept)
{
    const std::string head = "[General]\nSLanguage = 1\n";
    // Exactly kSmallFileLimit bytes must still be read; one byte more must not be.
    for (const size_t size : {kSmallFileLimit, kSmallFileLimit + 1}) {
        SCOPED_TRACE("a settings file of " + std::to_string(size) + " bytes");
        // head is 10 + 14 = 24 bytes. Adding "; " (2), the x's and "\n" (1) reaches size when
        // there are size - 27 x's.
        const std::string contents = head + "; " + std::string(size - head.size() - 3, 'x') + "\n";
        writeAll(iniPath, contents);
        ASSERT_EQ(fs::file_size(iniPath), size);
        const bool readable = size <= kSmallFileLimit;
        inChild([readable] {
            EXPECT_EQ(BrackmoorSettings::instance().getValue(SLanguage, "0"), readable ? "1" : "0");
            // setValue reports success only when the file was read: saving over an unread file
            // would keep nothing but the new key.
            EXPECT_EQ(BrackmoorSettings::instance().setValue(STheme, "dark"), readable);
        });
        if (!readable) {
            const std::string after = readAll(iniPath);
            EXPECT_TRUE(after == contents) << "the unread file was saved over: " << iniPath << " now holds "
                                           << after.size() << " bytes, beginning " << after.substr(0, 40);
        }
    }
}

// The result is 41 key lines (about 2 KB) under a header. It serves as existing content and, on
// the tmpfs, as the old file that must survive.
std::string manyLines()
{
    std::string text = "[General]\n";
    for (int i = 0; i < 41; ++i)
        text += "SRepository" + std::to_string(i) + " = /home/user/repositories/project-" + std::to_string(i) + "\n";
    return text;
}

// A save goes to a new file beside the old one that then replaces it, at the end of a link when
// Brackmoor.ini is one; the link, the old file's mode and nothing else beside it change.
struct LinkCase {
    const char* name;
    const char* link;     // what Brackmoor.ini links to, relative to .config; empty: a plain file
    const char* target;   // the file the save lands in, relative to HOME
    bool targetExists;
};

// Makes gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const LinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class SavedBeside : public SettingsTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SavedBeside, ReplacesTheFileAtTheEndOfTheLinks)
{
    const LinkCase& c = GetParam();
    // Relative paths in a link resolve against the link's own directory: "../real/settings.ini"
    // from .config leads to home/real/settings.ini.
    const fs::path target = home / c.target;
    fs::create_directories(home / "real");
    if (*c.link) {
        fs::create_symlink(c.link, iniPath);
        // A chain: the first link leads to a second one, which leads to the file.
        fs::create_symlink("settings.ini", home / "real" / "second.ini");
    }
    if (c.targetExists) {
        // The target gets mode 0640, which the replacing file must keep rather than take a default
        // mode.
        writeAll(target, manyLines());
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    inChild([] { EXPECT_TRUE(BrackmoorSettings::instance().setValue(STheme, "dark")); });
    // When nothing exists at the end of the link, the save writes a new file holding only the
    // header and the key.
    EXPECT_EQ(readAll(target), (c.targetExists ? manyLines() : std::string("[General]\n")) + "STheme = dark\n");
    if (c.targetExists) {
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    if (*c.link) {
        // read_symlink shows the link still holds its original text, so the save replaced the file
        // at the end of the chain rather than the link.
        EXPECT_EQ(fs::read_symlink(iniPath), c.link) << "the link was replaced";
        EXPECT_EQ(namesIn(home / "real"), (std::vector<std::string>{"second.ini", "settings.ini"}));
    }
    EXPECT_EQ(namesIn(home / ".config"), std::vector<std::string>{"Brackmoor.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, SavedBeside,
    ::testing::Values(LinkCase{"plainFile", "", ".config/Brackmoor.ini", true},
                      LinkCase{"relativeLink", "../real/settings.ini", "real/settings.ini", true},
                      LinkCase{"chainOfLinks", "../real/second.ini", "real/settings.ini", true},
                      LinkCase{"linkToNoFileYet", "../real/settings.ini", "real/settings.ini", false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Why this machine gives the tests no mount namespace with a tmpfs of their own, or empty.
std::string whyNoPrivateTmpfs(const fs::path& directory)
{
    // whyNot runs this command, which mounts a 64k tmpfs on directory inside a private mount
    // namespace; an empty result means the machine allows it.
    return unshareprobe::whyNot({"unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs", "-o",
                                 "size=64k,mode=0755", "tmpfs", directory.string()});
}

struct FullDiskCase {
    const char* name;
    // valueBytes is the size of the value that the full disk must refuse; the table uses 4 and
    // 16384 bytes.
    size_t valueBytes;
};

void PrintTo(const FullDiskCase& c, std::ostream* out)
{
    *out << c.name;
}

class FullDisk : public SettingsTest, public ::testing::WithParamInterface<FullDiskCase> {};

// The settings directory on a tmpfs that a filler file has filled: the save fails, says so, and
// the old file is as it was; once there is room again the next save holds every value.
TEST_P(FullDisk, LosesNothingOfTheOldFile)
{
    const fs::path config = home / ".config";
    if (const std::string why = whyNoPrivateTmpfs(config); !why.empty())
        GTEST_SKIP() << "no private mount namespace here: " << why;
    const std::string value(GetParam().valueBytes, 'v');
    const fs::path ini = iniPath;
    inChild([&] {
        // Only the child enters a new mount namespace. Making every mount private keeps the tmpfs
        // from propagating to the host, and the mount disappears with the child.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(mount("tmpfs", config.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0)
            << std::strerror(errno);
        // The old file is written before the filler, so the old file fits on the tmpfs.
        writeAll(ini, manyLines());
        const fs::path filler = config / "filler";
        {
            std::ofstream fill(filler, std::ios::binary);
            const std::string block(4096, 'f');
            // Writes and flushes 4 KiB blocks until a write or flush fails, which on the 64k tmpfs
            // means it is full.
            while (fill.write(block.data(), block.size()) && fill.flush()) {
            }
        }
        auto& settings = BrackmoorSettings::instance();
        // The full disk leaves no room for the new file that a save writes beside the old one.
        EXPECT_FALSE(settings.setValue(STheme, value)) << "a save on a full disk reported success";
        EXPECT_EQ(readAll(ini), manyLines());
        EXPECT_EQ(namesIn(config), (std::vector<std::string>{"Brackmoor.ini", "filler"}));
        EXPECT_EQ(settings.getValue(STheme, ""), value) << "the change stays in memory";

        // Removing the filler frees space, and the next save must carry the STheme change still
        // held in memory together with SLanguage.
        fs::remove(filler);
        EXPECT_TRUE(settings.setValue(SLanguage, "1"));
        EXPECT_EQ(readAll(ini), manyLines() + "STheme = " + value + "\nSLanguage = 1\n");
        EXPECT_EQ(namesIn(config), std::vector<std::string>{"Brackmoor.ini"});
    });
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk,
                         ::testing::Values(FullDiskCase{"shortValue", 4}, FullDiskCase{"longValue", 16384}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, WithoutHomeTheSettingsNeverLandInTheWorkingDirectory)
{
    const fs::path cwd = home / "cwd";
    fs::create_directories(cwd);
    inChild([cwd] {
        // HOME is made empty, and the working directory moves under home. The config directory
        // must come out absolute and not the bare "/.config", and the working directory must stay
        // empty.
        unsetenv("HOME");
        setenv("HOME", "", 1);
        fs::current_path(cwd);
        // An empty HOME counts as unset; root's password entry then names the home directory.
        const std::string config = getConfigDir();
        EXPECT_FALSE(config.empty());
        EXPECT_EQ(config.front(), '/');
        EXPECT_NE(config, "/.config");
    });
    EXPECT_TRUE(fs::is_empty(cwd));
}

TEST(Directories, FollowHome)
{
    // HOME is changed in the test process itself, so its value is kept and set back at the end.
    const char* saved = std::getenv("HOME");
    const std::string restore = saved ? saved : "";
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(getConfigDir(), "/home/u/.config");
    EXPECT_EQ(getDataDir(), "/home/u/.local/share");
    setenv("HOME", "/home/u/", 1);
    // The directory is formed by appending to HOME as given, so a trailing slash yields a double
    // slash. The log directory does not follow HOME.
    EXPECT_EQ(getConfigDir(), "/home/u//.config");
    EXPECT_EQ(getLogDir(), "/var/log");
    setenv("HOME", restore.c_str(), 1);
}

struct GitDirCase {
    const char* name;
    const char* dotGitContent;  // nullptr: nothing at the path; "DIR": a directory
    const char* expected;       // relative to the case's directory; "" for the empty result
};

// These cases run without a fork and change the process working directory around the call.
class ResolveGitDirTest : public ::testing::TestWithParam<GitDirCase> {};

TEST_P(ResolveGitDirTest, Resolves)
{
    const GitDirCase c = GetParam();
    char pattern[] = "/tmp/gitdir-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path dotGit = dir / "repo" / ".git";
    fs::create_directories(dir / "repo");
    // The marker "DIR" makes .git a directory; any other non-null content is written as the .git
    // file.
    if (c.dotGitContent && std::string(c.dotGitContent) == "DIR")
        fs::create_directories(dotGit);
    else if (c.dotGitContent)
        writeAll(dotGit, c.dotGitContent);

    const fs::path cwd = fs::current_path();
    // With the working directory set to dir, a target resolved against the working directory also
    // lands under dir. The expected paths can then be built from dir.
    fs::current_path(dir);
    const std::string result = resolveGitDir(dotGit.string());
    fs::current_path(cwd);
    // An empty expected string stays empty rather than becoming dir itself.
    const std::string expected = *c.expected ? (dir / c.expected).string() : "";
    EXPECT_EQ(result, expected) << c.name;
    fs::remove_all(dir);
}

// A missing path, or a file without the "gitdir: " marker or a final line feed, gives "". A
// directory is returned as is. "../" targets are joined to the .git file's directory without
// normalising, other relative ones end up under the working directory, and a carriage return is
// kept.
INSTANTIATE_TEST_SUITE_P(Cases, ResolveGitDirTest, ::testing::Values(
    GitDirCase{"missing", nullptr, ""},
    GitDirCase{"directory", "DIR", "repo/.git"},
    GitDirCase{"no marker", "worktree: x\n", ""},
    GitDirCase{"no line feed", "gitdir: ../x", ""},
    GitDirCase{"relative to the file", "gitdir: ../.git/modules/lib\n", "repo/../.git/modules/lib"},
    GitDirCase{"relative to the working directory", "gitdir: modules/x\n", "modules/x"},
    GitDirCase{"carriage return stays", "gitdir: ../m\r\n", "repo/../m\r"}),
    [](const auto& info) {
        // Test names allow only letters, digits and underscores, so "no line feed" becomes
        // "no_line_feed".
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(ResolveGitDir, AbsoluteTargetIsReturnedUnchanged)
{
    char pattern[] = "/tmp/gitdir-abs.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // The absolute target does not exist, yet it is returned exactly as written in the file.
    writeAll(dir / ".git", "gitdir: /w/app/.git/worktrees/fix\n");
    EXPECT_EQ(resolveGitDir((dir / ".git").string()), "/w/app/.git/worktrees/fix");
    fs::remove_all(dir);
}

} // namespace
