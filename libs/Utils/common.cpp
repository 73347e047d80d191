/*
 * Provides the product's directory, file, path and time helpers for Linux. The directories under
 * the home come from getHomeDir, so when no home can be found they are empty instead of being
 * rooted at "/". The time functions read the system clock as nanoseconds and format it with
 * strftime using numeric fields only. A file that a user may have placed is opened through
 * openRegularFile, and readRegularFile builds on it, while readFile and QCopyFile use plain
 * streams. Failures mostly show as an empty string, nullopt or false, and touchFile catches its
 * filesystem exception and logs it.
 */
#include "common.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/strings/str_format.h>
#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <time.h>

namespace {

std::string underHome(const char* suffix)
{
    const std::string home = getHomeDir();
    // The suffix is added only to a real home, since "" + "/.config" would name a directory at the
    // root of the file system.
    return home.empty() ? std::string() : home + suffix;
}

} // namespace

std::string getHomeDir()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    // The reentrant lookup: the installer asks from its worker thread too.
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the limit is indeterminate, and 16384 bytes is then the starting
    // size.
    std::vector<char> buffer(size_t(suggested > 0 ? suggested : 16384));
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // ERANGE means the entry did not fit, so the buffer doubles up to 1 MiB: from 16384 it takes
    // six doublings to reach 1048576, and an ERANGE at that size ends the loop and is returned as
    // a failure below.
    while ((error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < (size_t(1) << 20))
        buffer.resize(buffer.size() * 2);
    // found stays null when the user has no password entry, and an empty pw_dir counts the same as
    // none.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return {};
    return found->pw_dir;
}

std::string getLogDir()
{
    return "/var/log";
}

std::string getDataDir()
{
    return underHome("/.local/share");
}

std::string getConfigDir()
{
    return underHome("/.config");
}

std::string resolveGitDir(std::string gitPath)
{
    namespace fs = std::filesystem;
    if (!fs::exists(gitPath))
        return {};
    if (fs::is_directory(gitPath))
        return gitPath;

    std::ifstream in(gitPath, std::ios::binary);
    if (!in)
        return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    static const std::string marker = "gitdir: ";
    const auto start = text.find(marker);
    if (start == std::string::npos)
        return {};
    // The "gitdir: " value must end in a newline, so a file whose last line lacks one gives "".
    const auto end = text.find('\n', start + marker.size());
    if (end == std::string::npos)
        return {};
    std::string target = text.substr(start + marker.size(), end - start - marker.size());

    // Only a target starting with "../" is taken relative to the directory holding gitPath:
    // "repo/.git" naming "../.git/modules/x" becomes "repo/../.git/modules/x", which is then made
    // absolute.
    if (target.rfind("../", 0) == 0) {
        const auto slash = gitPath.rfind('/');
        const std::string dir = slash == std::string::npos ? gitPath : gitPath.substr(0, slash);
        target = dir + "/" + target;
    }
    return fs::absolute(target).string();
}

// ---------------------------------------------------------------- files, paths and time

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t nowNanoseconds()
{
    using namespace std::chrono;
    // Signed 64-bit nanoseconds reach about 292 years on either side of the epoch.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Numeric fields only, so the C library's formatting matches the stream's in any locale.
std::string formatCalendar(const std::tm& calendar, const char* format)
{
    // 64 bytes is more than the 20 characters the longer format here produces. strftime returns 0
    // when the text does not fit, which gives "".
    char text[64];
    const size_t length = std::strftime(text, sizeof(text), format, &calendar);
    return std::string(text, length);
}

} // namespace

int64_t currentTimeMillis()
{
    return nowNanoseconds() / 1000000;
}

std::string localTimeString()
{
    const std::time_t seconds = nowNanoseconds() / kNanosPerSecond;
    std::tm calendar{};
    // localtime_r: log lines are stamped from many threads, the static buffer of localtime is shared.
    if (!localtime_r(&seconds, &calendar))
        return {};
    return formatCalendar(calendar, "%Y-%m-%d %H:%M:%S");
}

std::string utcTimeString(int64_t nanoseconds)
{
    // Division truncates toward zero, so -1500000000 ns gives second -1, which is
    // 1969-12-31T23:59:59Z.
    const std::time_t seconds = nanoseconds / kNanosPerSecond;
    std::tm calendar{};
    if (!gmtime_r(&seconds, &calendar))
        return {};
    return formatCalendar(calendar, "%Y-%m-%dT%H:%M:%SZ");
}

void sleepForever()
{
    for (;;) {
        timespec wanted{1, 0};
        timespec left{};
        // A signal cuts nanosleep short with EINTR, and sleeping on for what left reports keeps
        // each pass at one second.
        while (nanosleep(&wanted, &left) == -1 && errno == EINTR)
            wanted = left;
    }
}

bool touchFile(const std::string& path)
{
    namespace fs = std::filesystem;
    try {
        // last_write_time throws when nothing exists at path; it never creates the file.
        fs::last_write_time(path, fs::file_time_type::clock::now());
        return true;
    } catch (const std::exception& e) {
        LOG(ERROR) << "touch file error!" << e.what();
        return false;
    }
}

bool createDirectories(const std::string& path)
{
    namespace fs = std::filesystem;
    if (fs::exists(path))
        return true;
    std::error_code error;
    // The error_code overload reports failure without throwing.
    fs::create_directories(path, error);
    return !error;
}

std::filesystem::path relativePath(std::filesystem::path path, std::filesystem::path base)
{
    namespace fs = std::filesystem;
    path = fs::absolute(path);
    base = fs::absolute(base);

    auto p = path.begin();
    auto b = base.begin();
    // Components are compared pairwise while they agree. For path /a/b/c and base /a/d, "/" and
    // "a" match, the remaining "d" of base adds one "..", and "b" and "c" follow, giving "../b/c".
    while (p != path.end() && b != base.end() && p->compare(*b) == 0) {
        ++p;
        ++b;
    }
    if (p == path.end() && b == base.end())
        return ".";

    fs::path result;
    for (; b != base.end(); ++b) {
        // The empty last component of a base ending in "/" is no directory to leave.
        if (!b->empty())
            result /= "..";
    }
    for (; p != path.end(); ++p)
        result /= *p;
    return result;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    // Streaming the whole buffer reads to end of file without needing the size first.
    text << in.rdbuf();
    return text.str();
}

int openRegularFile(const std::string& path, int flags, std::string* why)
{
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = std::strerror(errno);
        return -1;
    }
    struct stat info {};
    // fstat runs on the descriptor already open, so the type check and every later read concern
    // the same file even if path is replaced in the meantime.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (why)
            *why = "not a regular file";
        ::close(fd);
        return -1;
    }
    // A regular file never waits anyway; without the flag nothing later sees EAGAIN.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> readRegularFile(const std::string& path, size_t limit, std::string* why)
{
    const int fd = openRegularFile(path, O_RDONLY, why);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        if (why)
            *why = std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    // The size from fstat only decides whether to read at all and how much to reserve. The loop
    // counts the bytes again, so a file that grows after fstat still stops at limit + 1 bytes.
    bool fits = size_t(info.st_size) <= limit;
    std::string contents;
    if (fits)
        contents.reserve(size_t(info.st_size));
    char buffer[1 << 16];
    ssize_t n = 0;
    // One byte past the limit tells a file that is too large from one that just fills it.
    while (fits && (n = ::read(fd, buffer, std::min(sizeof buffer, limit - contents.size() + 1))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        contents.append(buffer, size_t(n));
        fits = contents.size() <= limit;
    }
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    // With limit 10, an 11-byte file returns 11 bytes on the first read and fails as "larger than
    // 10 bytes". A 10-byte file returns 10, the next read asks for 1 and gets 0, and the contents
    // are kept.
    if (!fits || n < 0) {
        if (why)
            *why = !fits ? "larger than " + std::to_string(limit) + " bytes" : std::strerror(error);
        return std::nullopt;
    }
    return contents;
}

bool QCopyFile(const std::string& source, const std::string& destination)
{
    namespace fs = std::filesystem;
    using Traits = std::ifstream::traits_type;

    std::ifstream in(source, std::ios::binary);
    // A directory opens like a file and fails only on the first read: find out before the
    // destination is gone.
    const bool empty = in.is_open() && Traits::eq_int_type(in.peek(), Traits::eof());
    if (!in.is_open() || in.bad()) {
        LOG(INFO) << "QCopyFile : Failed to open source file.";
        return false;
    }

    // remove() takes a link itself, dangling or not, so the copy never writes through one.
    fs::remove(destination);

    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) {
        LOG(INFO) << "QCopyFile : Failed to open destination file.";
        return false;
    }
    // An insert from a streambuf that yields no characters sets failbit on out, which would read
    // as a failed write, so an empty source skips it.
    if (!empty)
        out << in.rdbuf();
    out.close();
    // A short write leaves source bytes unread; a full disk may show only when closing.
    const bool copiedAll = Traits::eq_int_type(in.peek(), Traits::eof()) && !in.bad();
    if (out.fail() || !copiedAll) {
        LOG(INFO) << "QCopyFile : Failed to write destination file.";
        return false;
    }
    return true;
}

bool alwaysTrue()
{
    return true;
}
