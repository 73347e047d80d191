/*
 * Tests the file and process helpers of common.h, mostly inside a fresh directory that the
 * FileTest fixture makes under /tmp and removes afterwards. Cases that need a permission refused
 * run their check in a forked child, which first drops to an unprivileged user when running as
 * root. Cases that might block run in a child that an alarm ends. The write-failure case forks so
 * that a file size limit applies only to the child. Log output is read through LogCapture,
 * children report through their exit status and leave with _exit, and refused std::filesystem
 * operations are expected as fs::filesystem_error.
 */
#include "common.h"
#include "common_log_capture.h"
#include "file_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using filetest::readAll;
using filetest::writeAll;

// Bytes that a text-mode copy or a C-string copy would spoil.
const std::string kBinary = std::string("line\r\nnul\0byte\xff\x80 end", 21);

// Gives each test its own directory, dir. Children forked by asUnprivilegedChild report back
// through their exit status.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pattern must be a writable array because mkdtemp replaces the X characters in place.
        // If mkdtemp fails, the fatal failure in SetUp keeps the test body from running.
        char pattern[] = "/tmp/common-file-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Adds the owner's rights back before removal, since some tests change the directory's
        // mode. Errors are ignored so that cleanup never throws from TearDown.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }

    // Runs body in a child process; a root child first becomes nobody, so that
    // permissions are refused to it as to any user.
    void asUnprivilegedChild(const std::function<bool()>& body)
    {
        // Flushes stdio first, so buffered output is not written once by the parent and again by
        // the child.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // setgroups must run while still root, and the group must change before the user,
            // because after setresuid the process may no longer change its group. Exit code 3
            // marks a failed drop and 1 a failed body; both fail the check below. A non-root child
            // runs body as the same user.
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                   setresuid(65534, 65534, 65534) != 0))
                _exit(3);
            // _exit skips exit handlers and gtest's own shutdown in the child, which would
            // otherwise run a second time.
            _exit(body() ? 0 : 1);
        }
        int status = 0;
        // ASSERT here returns from this method only; the calling test continues.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child ended abnormally, status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check failed (see its output above)";
    }

    fs::path dir;
};

// ------------------------------------------------------------------ touchFile

TEST_F(FileTest, TouchFileSetsTheModificationTimeToNow)
{
    const fs::path file = dir / "f";
    writeAll(file, "x");
    // Sets the time a year back, so that a touch which left it unchanged falls outside the window
    // checked below.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(file, old);

    const auto before = fs::file_time_type::clock::now();
    EXPECT_TRUE(touchFile(file.string()));
    const auto after = fs::file_time_type::clock::now();
    const auto stamped = fs::last_write_time(file);
    // File systems may store coarser times than the clock gives.
    EXPECT_GE(stamped, before - std::chrono::seconds(1));
    EXPECT_LE(stamped, after + std::chrono::seconds(1));
    // Touching changes only the time, not the content.
    EXPECT_EQ(readAll(file), "x");
}

TEST_F(FileTest, TouchFileOfAMissingFileFailsAndCreatesNothing)
{
    const fs::path file = dir / "missing";
    std::string reason;
    // Gets the exact message std::filesystem gives for this missing path, because touchFile's
    // single ERROR record must be "touch file error!" followed by that message.
    try {
        fs::last_write_time(file, fs::file_time_type::clock::now());
    } catch (const std::exception& e) {
        reason = e.what();
    }
    ASSERT_FALSE(reason.empty());

    LogCapture log;
    EXPECT_FALSE(touchFile(file.string()));
    // symlink_status makes even a dangling link count as something created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
    EXPECT_EQ(records[0].text, "touch file error!" + reason);
}

// ------------------------------------------------------------------ createDirectories

TEST_F(FileTest, CreateDirectoriesLeavesAnExistingFileAlone)
{
    const fs::path file = dir / "file";
    writeAll(file, "content");
    // An existing regular file counts as success and is neither replaced nor changed.
    EXPECT_TRUE(createDirectories(file.string()));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(readAll(file), "content");
}

TEST_F(FileTest, CreateDirectoriesMakesTheMissingParents)
{
    const fs::path deep = dir / "a" / "b" / "c";
    EXPECT_TRUE(createDirectories(deep.string()));
    EXPECT_TRUE(fs::is_directory(dir / "a"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(deep));
    // Calling it again on an existing directory also gives true.
    EXPECT_TRUE(createDirectories(deep.string())) << "an existing directory";
}

TEST_F(FileTest, CreateDirectoriesBelowAFileFails)
{
    writeAll(dir / "file", "");
    // A regular file in the middle of the path gives false rather than an exception, and the file
    // stays.
    EXPECT_FALSE(createDirectories((dir / "file" / "sub").string()));
    EXPECT_TRUE(fs::is_regular_file(dir / "file"));
}

TEST_F(FileTest, CreateDirectoriesThrowsWhenExistenceCannotBeTold)
{
    // Others get read and search rights on dir so that an unprivileged child can reach "locked".
    // "locked" keeps rights for its owner only, so a child running as nobody cannot look inside
    // it, and the existence check fails with permission_denied, which is expected to surface from
    // createDirectories as fs::filesystem_error.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_all);
    const std::string target = (dir / "locked" / "sub").string();
    asUnprivilegedChild([target] {
        try {
            createDirectories(target);
        } catch (const fs::filesystem_error& e) {
            return e.code() == std::errc::permission_denied;
        }
        // Written to stderr because only the child's exit status reaches the parent's test result.
        std::fprintf(stderr, "no filesystem_error for %s\n", target.c_str());
        return false;
    });
    // Checked in the parent, which owns the directory and can still look inside it.
    EXPECT_FALSE(fs::exists(dir / "locked" / "sub"));
}

// ------------------------------------------------------------------ relativePath

struct RelativeCase {
    const char* path;
    const char* base;
    const char* expected;
};

void PrintTo(const RelativeCase& c, std::ostream* out)
{
    *out << c.path << " against " << c.base;
}

class RelativePathTest : public ::testing::TestWithParam<RelativeCase> {};

// Components are compared as written. "/a/x" against "/a/y" shares "/a", one step up from "y"
// gives "..", and then "x" gives "../x". The table also fixes that a trailing slash on the base
// alone gives "", while one on the path alone is kept.
TEST_P(RelativePathTest, ComparesComponentsAsTheyStand)
{
    const RelativeCase& c = GetParam();
    EXPECT_EQ(relativePath(c.path, c.base).string(), c.expected) << "path " << c.path << ", base " << c.base;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RelativePathTest,
    ::testing::Values(RelativeCase{"/a/b/c", "/a", "b/c"}, RelativeCase{"/a", "/a/b/c", "../.."},
                      RelativeCase{"/a/x", "/a/y", "../x"}, RelativeCase{"/a/b", "/a/b", "."},
                      RelativeCase{"/", "/", "."}, RelativeCase{"/a/b", "/a/b/", ""},
                      RelativeCase{"/a/b/", "/a", "b/"}, RelativeCase{"/a/b/", "/a/b", ""},
                      RelativeCase{"/x/y", "/a/b", "../../x/y"},
                      // No normalisation: "." and ".." are components like any other.
                      RelativeCase{"/a/./b", "/a/b", ".././b"}, RelativeCase{"/a/b/..", "/a", "b/.."}));

TEST(RelativePathCwdTest, JoinsRelativeArgumentsToTheWorkingDirectory)
{
    const fs::path cwd = fs::current_path();
    // Relative arguments are taken against the working directory, so a relative path under it
    // stays as it is, and "sub" against "sub" gives ".".
    EXPECT_EQ(relativePath("sub/f", cwd).string(), "sub/f");
    EXPECT_EQ(relativePath(cwd, cwd / "sub").string(), "..");
    EXPECT_EQ(relativePath("sub", "sub").string(), ".");
}

TEST(RelativePathCwdTest, AnEmptyArgumentThrows)
{
    // An empty argument on either side throws fs::filesystem_error instead of returning a path.
    EXPECT_THROW(relativePath("", "/a"), fs::filesystem_error);
    EXPECT_THROW(relativePath("/a", ""), fs::filesystem_error);
}

// ------------------------------------------------------------------ readFile

TEST_F(FileTest, ReadFileGivesEveryByte)
{
    writeAll(dir / "f", kBinary);
    // Compared as std::string, so the length and every byte after the zero byte count.
    EXPECT_EQ(readFile((dir / "f").string()), kBinary);
}

TEST_F(FileTest, ReadFileGivesNothingForWhatIsNoReadableFile)
{
    writeAll(dir / "empty", "");
    // An empty file, a missing path and a directory all give "" without an exception, so the
    // result alone cannot tell them apart.
    for (const fs::path& path : {dir / "empty", dir / "missing", dir}) {
        std::string text = "unset";
        EXPECT_NO_THROW(text = readFile(path.string())) << path;
        EXPECT_EQ(text, "") << path;
    }
}

// ------------------------------------------------------------------ openRegularFile, readRegularFile

// Runs body in a child process that an alarm ends should it block, so that a call that waits for
// ever fails the case instead of holding up the whole run.
bool endsWithin(unsigned seconds, const std::function<bool()>& body)
{
    // fflush keeps buffered output from being written twice. The alarm's SIGALRM, with its default
    // action, ends a blocked child, which shows up as WIFSIGNALED. A failed fork or wait gives
    // false.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        alarm(seconds);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    // A failure is added on top of the false result so that the signal number appears in the
    // output.
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "the child ended by signal " << WTERMSIG(status) << " (SIGALRM: it blocked)";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FileTest, ReadRegularFileGivesEveryByteUpToTheLimit)
{
    const fs::path file = dir / "f";
    writeAll(file, kBinary);
    fs::create_symlink(file, dir / "link");
    for (const fs::path& path : {file, dir / "link"}) {
        // A limit equal to the size is accepted, and a symbolic link to the regular file is
        // followed.
        const std::optional<std::string> whole = readRegularFile(path.string(), kBinary.size());
        ASSERT_TRUE(whole.has_value()) << path;
        EXPECT_EQ(*whole, kBinary) << path;
    }
    writeAll(dir / "empty", "");
    // An empty file with limit 0 gives an empty string, not nullopt.
    EXPECT_EQ(readRegularFile((dir / "empty").string(), 0), std::optional<std::string>(""));

    std::string why;
    // kBinary is 21 bytes, so a limit of 20 refuses it, and why reads "larger than 20 bytes".
    EXPECT_EQ(readRegularFile(file.string(), kBinary.size() - 1, &why), std::nullopt);
    EXPECT_EQ(why, "larger than 20 bytes");
}

// A file that grows past the limit while it is read, or says it is empty and is not (as files
// below /proc do), is cut off at the limit all the same.
TEST_F(FileTest, ReadRegularFileStopsAtTheLimitWhateverTheSizeSays)
{
    std::string why;
    // stat gives this file no size, so refusing it at 16 bytes can only come from counting the
    // bytes read. Read with kSmallFileLimit, it succeeds and holds its real text.
    EXPECT_EQ(readRegularFile("/proc/self/status", 16, &why), std::nullopt);
    EXPECT_EQ(why, "larger than 16 bytes");
    const std::optional<std::string> status = readRegularFile("/proc/self/status", kSmallFileLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Name:"), std::string::npos) << *status;
}

TEST_F(FileTest, ReadRegularFileRefusesWhatIsNoRegularFileWithoutWaiting)
{
    const fs::path fifo = dir / "fifo";
    // Opening a FIFO without a writer for reading in blocking mode would wait; endsWithin turns
    // such a wait into a failure.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "link-to-fifo");
    // /dev/zero never ends, so a link to it must be refused before any read.
    fs::create_symlink("/dev/zero", dir / "link-to-zero");
    fs::create_directory(dir / "sub");
    const std::vector<std::pair<fs::path, std::string>> cases{
        {fifo, "not a regular file"},
        {dir / "link-to-fifo", "not a regular file"},
        {dir / "link-to-zero", "not a regular file"},
        {dir / "sub", "not a regular file"},
        {dir / "missing", std::strerror(ENOENT)},
    };
    for (const auto& [path, reason] : cases) {
        // Named captures bind to the structured bindings, which lambdas before C++20 cannot
        // capture directly. Each case runs in its own child.
        EXPECT_TRUE(endsWithin(20, [&path = path, &reason = reason] {
            std::string why;
            const bool refused = !readRegularFile(path.string(), kSmallFileLimit, &why).has_value();
            if (!refused || why != reason)
                std::fprintf(stderr, "%s: refused %d, why \"%s\"\n", path.c_str(), int(refused), why.c_str());
            return refused && why == reason;
        })) << path;
    }
    // symlink_status shows the FIFO was left in place and not replaced.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST_F(FileTest, ReadRegularFileOfAFileThatCannotBeOpenedSaysWhy)
{
    const fs::path file = dir / "secret";
    writeAll(file, "x");
    // The file is write-only for its owner, and the directory gains search rights for others. The
    // child can reach the file but not open it for reading, whether it runs as the owner or as
    // nobody, so why holds strerror(EACCES).
    fs::permissions(file, fs::perms::owner_write);
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
    asUnprivilegedChild([&file] {
        std::string why;
        return !readRegularFile(file.string(), kSmallFileLimit, &why) && why == std::strerror(EACCES);
    });
}

// What is opened to be written is a regular file too: a FIFO with or without a reader takes no
// byte and holds nothing up; a regular file's descriptor blocks again and ends with an exec.
TEST_F(FileTest, OpenRegularFileForAppendingTakesOnlyRegularFiles)
{
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(endsWithin(20, [&fifo] {
        std::string why;
        // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader; a
        // blocking open would wait instead.
        const bool unread = openRegularFile(fifo.string(), O_WRONLY | O_APPEND, &why) < 0 && why == std::strerror(ENXIO);
        // The reader is opened non-blocking so that the test itself does not wait for a writer.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // With a reader present the open itself succeeds, so the refusal comes from the file type
        // check.
        const bool read = openRegularFile(fifo.string(), O_WRONLY | O_APPEND, &why) < 0 && why == "not a regular file";
        char byte = 0;
        // No writer is left, so an empty FIFO reads as its end.
        const bool nothingSent = reader >= 0 && ::read(reader, &byte, 1) == 0;
        return unread && read && nothingSent;
    }));

    const fs::path file = dir / "f";
    writeAll(file, "first\n");
    const int fd = openRegularFile(file.string(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The descriptor handed back is blocking again and is closed on exec.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // O_APPEND puts the write after the existing line.
    EXPECT_EQ(::write(fd, "second\n", 7), 7);
    ::close(fd);
    EXPECT_EQ(readAll(file), "first\nsecond\n");
}

// ------------------------------------------------------------------ QCopyFile

TEST_F(FileTest, QCopyFileCopiesEveryByteAndReplacesAnOlderFile)
{
    writeAll(dir / "src", kBinary);
    // A missing destination is created with every byte of the source.
    EXPECT_TRUE(QCopyFile((dir / "src").string(), (dir / "new").string()));
    EXPECT_EQ(readAll(dir / "new"), kBinary);

    writeAll(dir / "old", std::string(1000, 'o'));
    // A longer existing destination is cut to the source's length, 1000 bytes down to 21, and the
    // source is left as it was.
    EXPECT_TRUE(QCopyFile((dir / "src").string(), (dir / "old").string()));
    EXPECT_EQ(readAll(dir / "old"), kBinary);
    EXPECT_EQ(readAll(dir / "src"), kBinary);
}

TEST_F(FileTest, QCopyFileOfAnEmptyFileSucceeds)
{
    writeAll(dir / "src", "");
    writeAll(dir / "dst", "previous");
    EXPECT_TRUE(QCopyFile((dir / "src").string(), (dir / "dst").string()));
    EXPECT_TRUE(fs::is_regular_file(dir / "dst"));
    // An empty source makes the destination an empty regular file, replacing its old text.
    EXPECT_EQ(fs::file_size(dir / "dst"), 0u);
}

TEST_F(FileTest, QCopyFileReplacesASymbolicLinkByARegularFile)
{
    writeAll(dir / "src", kBinary);
    writeAll(dir / "target", "target stays");
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_TRUE(QCopyFile((dir / "src").string(), (dir / "link").string()));
    // The link itself becomes a regular file holding the copy, while the file it pointed to keeps
    // its own text.
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "link")));
    EXPECT_EQ(readAll(dir / "link"), kBinary);
    EXPECT_EQ(readAll(dir / "target"), "target stays");
}

TEST_F(FileTest, QCopyFileDoesNotWriteThroughADanglingLink)
{
    writeAll(dir / "src", "copy");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_TRUE(QCopyFile((dir / "src").string(), (dir / "link").string()));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "link")));
    EXPECT_EQ(readAll(dir / "link"), "copy");
    // Nothing is created at the dangling link's target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "elsewhere")));
}

struct CopyFailure {
    const char* name;
    bool sourceIsDirectory;  // otherwise the source is missing
    const char* expectedLine;
};

void PrintTo(const CopyFailure& c, std::ostream* out)
{
    *out << c.name;
}

// Combines the fixture, for its directory, with a copy-failure parameter.
class QCopyFileFailureTest : public FileTest, public ::testing::WithParamInterface<CopyFailure> {};

TEST_P(QCopyFileFailureTest, LeavesAnExistingDestinationAlone)
{
    const CopyFailure& c = GetParam();
    const fs::path source = dir / "src";
    if (c.sourceIsDirectory)
        fs::create_directory(source);
    writeAll(dir / "dst", "keep me");

    LogCapture log;
    // Both source failures log one INFO record and leave the destination as it was.
    EXPECT_FALSE(QCopyFile(source.string(), (dir / "dst").string()));
    EXPECT_EQ(readAll(dir / "dst"), "keep me");
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, google::GLOG_INFO);
    EXPECT_EQ(records[0].text, c.expectedLine);
}

// The name lambda turns each parameter's name into the test name suffix, such as "missing".
INSTANTIATE_TEST_SUITE_P(Sources, QCopyFileFailureTest,
                         ::testing::Values(CopyFailure{"missing", false, "QCopyFile : Failed to open source file."},
                                           CopyFailure{"directory", true, "QCopyFile : Failed to open source file."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileTest, QCopyFileIntoAMissingDirectoryFails)
{
    writeAll(dir / "src", "x");
    LogCapture log;
    // The parent directory "no" does not exist, and QCopyFile does not create it; it logs one
    // record.
    EXPECT_FALSE(QCopyFile((dir / "src").string(), (dir / "no" / "dst").string()));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "QCopyFile : Failed to open destination file.");
}

TEST_F(FileTest, QCopyFileOverANonEmptyDirectoryThrows)
{
    writeAll(dir / "src", "x");
    fs::create_directories(dir / "dst" / "inner");
    // A non-empty directory as destination makes QCopyFile throw fs::filesystem_error, and the
    // directory keeps its content.
    EXPECT_THROW(QCopyFile((dir / "src").string(), (dir / "dst").string()), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(dir / "dst" / "inner"));
}

TEST_F(FileTest, QCopyFileReportsAWriteThatFails)
{
    // A file size limit stands in for a full disk: the writes past it fail.
    const std::string big(256 * 1024, 'b');
    writeAll(dir / "src", big);
    const std::string source = (dir / "src").string();
    const std::string destination = (dir / "dst").string();
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action would end the child. With
        // the signal ignored, the write returns an error instead.
        signal(SIGXFSZ, SIG_IGN);
        // A 4096-byte limit against a 256 KiB source, set in the child only, so the parent's
        // writes are unaffected.
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        LogCapture log;
        const bool copied = QCopyFile(source, destination);
        const auto records = log.records();
        const bool logged =
            !records.empty() && records.back().text == "QCopyFile : Failed to write destination file.";
        _exit(!copied && logged ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "QCopyFile did not report the failed write";
    // Only part of the source reached the destination before the limit.
    EXPECT_LT(fs::file_size(dir / "dst"), big.size());
}

TEST(AlwaysTrueTest, IsTrue)
{
    EXPECT_TRUE(alwaysTrue());
}

// ------------------------------------------------------------------ sleepForever

TEST(SleepForeverTest, KeepsSleepingThroughInterruptions)
{
    // Held back until the child's handler is in place, so that no signal ends it early.
    sigset_t usr1, previous;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // The child inherits this mask across fork and unblocks only after its sigaction; the parent
    // restores its own mask right after fork.
    sigprocmask(SIG_BLOCK, &usr1, &previous);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction action {};
        // An empty handler keeps SIGUSR1 from ending the process while still interrupting the
        // sleep.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: every signal interrupts the sleep
        sigaction(SIGUSR1, &action, nullptr);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        sleepForever();
        _exit(1);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_GE(pid, 0);
    // Twelve signals 100 ms apart, about 1.2 s of interruptions.
    for (int i = 0; i < 12; ++i) {
        usleep(100 * 1000);
        kill(pid, SIGUSR1);
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "sleepForever returned, status " << status;
    // SIGKILL cannot be caught, so it ends sleepForever; reaping then confirms the child died of
    // SIGKILL and not of an earlier signal.
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

} // namespace

// HOME when it is set and not empty; else the home directory of the effective user's password
// entry, the same from every thread.
TEST(HomeDirectoryTest, HomeOrElseThePasswordEntry)
{
    // HOME is saved for the end; when it was unset before, it stays unset after the unsetenv
    // below.
    const char* saved = std::getenv("HOME");
    const std::string restore = saved ? saved : "";
    const bool wasSet = saved != nullptr;
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    const std::string accountHome = account->pw_dir;

    // HOME is returned exactly as set, trailing slash included.
    setenv("HOME", "/home/u/", 1);
    EXPECT_EQ(getHomeDir(), "/home/u/");
    // An empty HOME is treated like an unset one.
    setenv("HOME", "", 1);
    EXPECT_EQ(getHomeDir(), accountHome);
    unsetenv("HOME");
    EXPECT_EQ(getHomeDir(), accountHome);
    // Eight threads call getHomeDir at once with HOME unset. Each thread writes only its own slot
    // of found, so no lock is needed.
    std::vector<std::string> found(8);
    std::vector<std::thread> threads;
    for (std::string& result : found)
        threads.emplace_back([&result] { result = getHomeDir(); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& result : found)
        EXPECT_EQ(result, accountHome);

    if (wasSet)
        setenv("HOME", restore.c_str(), 1);
}
