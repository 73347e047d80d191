#include "common.h"

#include <pwd.h>
#include <unistd.h>

#include <absl/strings/str_format.h>
#include <absl/strings/str_replace.h>
#include <absl/strings/str_split.h>
#include <glog/logging.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <time.h>

namespace {

// HOME as it stands; without it, the password database's entry of the effective user.
std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir && *entry->pw_dir)
        return entry->pw_dir;
    return {};
}

std::string underHome(const char* suffix)
{
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + suffix;
}

} // namespace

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
    const auto end = text.find('\n', start + marker.size());
    if (end == std::string::npos)
        return {};
    std::string target = text.substr(start + marker.size(), end - start - marker.size());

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
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatCalendar(const std::tm& calendar, const char* format)
{
    std::ostringstream out;
    out << std::put_time(&calendar, format);
    return out.str();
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
        while (nanosleep(&wanted, &left) == -1 && errno == EINTR)
            wanted = left;
    }
}

bool touchFile(const std::string& path)
{
    namespace fs = std::filesystem;
    try {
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
    text << in.rdbuf();
    return text.str();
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

// ---------------------------------------------------------------- strings and command lines

bool contains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

bool contains(const std::string& text, char ch)
{
    return text.find(ch) != std::string::npos;
}

void eraseFrom(std::string& text, char ch)
{
    const auto at = text.find(ch);
    if (at != std::string::npos)
        text.erase(at);
}

std::string& trim(std::string& text, const std::string& characters)
{
    if (text.empty())
        return text;
    const auto first = text.find_first_not_of(characters);
    if (first == std::string::npos) {
        text.clear();
        return text;
    }
    text.erase(0, first);
    text.erase(text.find_last_not_of(characters) + 1);
    return text;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string result;
    for (const auto& part : parts) {
        result += part;
        result += separator;
    }
    if (!parts.empty())
        result.erase(result.size() - separator.size());
    return result;
}

std::vector<std::string> split(const std::string& text, char delimiter)
{
    return absl::StrSplit(text, absl::ByChar(delimiter));
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    return absl::StrSplit(text, absl::ByString(delimiter));
}

std::string quotePath(const std::string& path)
{
    absl::string_view rest(path);
    if (rest.size() >= 2 && rest[0] == '.' && (rest[1] == '/' || rest[1] == '\\'))
        rest.remove_prefix(2);
    // Without the escape a quote in the name would end the quoted word early.
    return absl::StrFormat("\"%s\"", absl::StrReplaceAll(rest, {{"\"", "\\\""}}));
}

void streamPrintf(std::stringstream& out, const char* format)
{
    if (!format)
        return;
    for (const char* c = format; *c; ++c) {
        if (*c == '%') {
            if (c[1] != '%')
                throw std::runtime_error("invalid format string: missing arguments");
            ++c;
        }
        out << *c;
    }
}

namespace common_detail {

const char* nextConversion(std::stringstream& out, const char* format, std::string& conversion)
{
    const char* c = format;
    for (; c && *c; ++c) {
        if (*c != '%') {
            out << *c;
            continue;
        }
        if (c[1] == '%') {
            out << '%';
            ++c;
            continue;
        }
        const char* start = c++;
        while (*c && std::strchr("-+ #0", *c))
            ++c;
        while (std::isdigit(static_cast<unsigned char>(*c)))
            ++c;
        if (*c == '.') {
            ++c;
            while (std::isdigit(static_cast<unsigned char>(*c)))
                ++c;
        }
        // Length modifiers are accepted for printf habits; the argument's type decides.
        while (*c && std::strchr("hlLjztq", *c))
            ++c;
        // No "%n" (it writes through a pointer) and no "*" widths taken from the arguments.
        if (!*c || !std::strchr("csdiouxXfFeEgGaAp", *c))
            throw std::runtime_error("invalid format string: bad conversion \"" +
                                     std::string(start, *c ? c + 1 : c) + "\"");
        conversion.assign(start, c + 1);
        return c + 1;
    }
    throw std::runtime_error("invalid format string: too many arguments");
}

void throwMismatch(const std::string& conversion)
{
    throw std::runtime_error("invalid format string: argument does not suit \"" + conversion + "\"");
}

} // namespace common_detail

std::string generateUuid()
{
    std::random_device device("default");
    unsigned char bytes[16];
    // Every byte straight from the device: an engine seeded from one 32-bit value could give
    // only 2^32 different identifiers, and repeats would turn up after some 10^5 calls.
    for (int i = 0; i < 16; i += 4) {
        const uint32_t value = device();
        for (int k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

    std::string uuid;
    uuid.reserve(36);
    for (int i = 0; i < 16; ++i) {
        absl::StrAppendFormat(&uuid, "%02x", static_cast<unsigned>(bytes[i]));
        if (i == 3 || i == 5 || i == 7 || i == 9)
            uuid += '-';
    }
    return uuid;
}

std::vector<std::string> splitCommandLine(const std::string& commandLine)
{
    if (commandLine.find_first_of("$\"'") == std::string::npos)
        return split(commandLine, ' ');

    const auto candidate = std::string("#%&!?").find_first_not_of(commandLine);
    if (candidate == std::string::npos)
        return {};
    const char placeholder = "#%&!?"[candidate];

    std::string work = absl::StrReplaceAll(commandLine, {{" ", std::string(1, placeholder)}});

    // A quote opens a stretch only when it comes in pairs over the whole line; an odd one
    // (an apostrophe in a word) is an ordinary character.
    const auto doubles = std::count(work.begin(), work.end(), '"');
    const auto singles = std::count(work.begin(), work.end(), '\'');
    char closing = 0;
    for (char& c : work) {
        if (closing) {
            if (c == closing)
                closing = 0;
            else if (c == placeholder)
                c = ' ';
        } else if ((c == '"' && doubles % 2 == 0) || (c == '\'' && singles % 2 == 0)) {
            closing = c;
        }
    }

    eraseFrom(work, '$');

    std::vector<std::string> words = split(work, placeholder);
    for (auto& word : words) {
        if (word.empty() || (word.front() != '"' && word.front() != '\''))
            continue;
        if (word.size() == 1)
            word.clear();
        else if (word.back() == word.front())
            word = word.substr(1, word.size() - 2);
    }
    return words;
}

std::string copyString(const std::string& text)
{
    return text;
}

std::string duplicateString(const std::string& text)
{
    return text;
}

// ---------------------------------------------------------------- dumps and digests

std::string hexString(const unsigned char* data, size_t length)
{
    std::string text;
    text.reserve(length * 3);
    for (size_t i = 0; i < length; ++i)
        absl::StrAppendFormat(&text, "%02X ", static_cast<unsigned>(data[i]));
    return text;
}

std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
        // Only a crypto library without MD5 (a FIPS-only set-up) ends here.
        LOG(ERROR) << "md5Hex : MD5 digest unavailable.";
        return {};
    }
    std::string hex;
    hex.reserve(32);
    for (unsigned int i = 0; i < size; ++i)
        absl::StrAppendFormat(&hex, "%02x", static_cast<unsigned>(digest[i]));
    return hex;
}

namespace {

constexpr int kDumpWidth = 16;

char printable(unsigned char byte)
{
    return std::isprint(byte) ? static_cast<char>(byte) : '.';
}

// rawColumn writes one line's bytes and returns the filler that keeps a short last line aligned.
template <typename Byte, typename RawColumn>
std::string dumpLines(const Byte* data, int length, RawColumn rawColumn)
{
    std::ostringstream dump;
    // 64 bits: stepping an int offset past a length near INT_MAX would overflow.
    for (int64_t offset = 0; offset < length; offset += kDumpWidth) {
        const int n = static_cast<int>(std::min<int64_t>(kDumpWidth, length - offset));
        dump << absl::StrFormat("%08x  ", static_cast<unsigned>(offset));
        dump << rawColumn(data + offset, n);
        for (int i = 0; i < n; ++i)
            dump << printable(static_cast<unsigned char>(data[offset + i]));
        dump << '\n';
    }
    return dump.str();
}

} // namespace

void QHexdump(const unsigned char* data, int length)
{
    const std::string dump = dumpLines(data, length, [](const unsigned char* line, int n) {
        std::string column;
        for (int i = 0; i < n; ++i)
            absl::StrAppendFormat(&column, "%02x ", static_cast<unsigned>(line[i]));
        return column + std::string(3 * (kDumpWidth - n), ' ');
    });
    LOG(INFO) << "QHexdump" << ": ";
    LOG(INFO) << dump;
}

void QChardump(const char* data, int length)
{
    const std::string dump = dumpLines(data, length, [](const char* line, int n) {
        return std::string(line, n) + std::string(kDumpWidth - n, ' ');
    });
    LOG(INFO) << "QChardump" << ": ";
    LOG(INFO) << dump;
}

// --- Channel addresses and logging set-up ---

#include "LoggerServerSink.h"

#include <mutex>
#include <sys/socket.h>

namespace {

// Both are constant-initialised: the default holds from the process's first instruction, also for
// the global constants of other files, whatever the order of their initialisation. The override
// is never destroyed, so that it still holds for their destructors at exit.
std::mutex ipcDirectoryMutex;
const std::string* ipcDirectoryOverride = nullptr;
constexpr char defaultIpcDirectory[] = "/tmp/";

} // namespace

void setIpcAddressDirectory(const std::string& directory)
{
    auto* replacement = new std::string(directory.empty() || directory.back() == '/' ? directory : directory + "/");
    std::lock_guard<std::mutex> lock(ipcDirectoryMutex);
    delete ipcDirectoryOverride;
    ipcDirectoryOverride = replacement;
}

std::string makeIpcAddress(const std::string& name, const std::string& suffix)
{
    std::lock_guard<std::mutex> lock(ipcDirectoryMutex);
    return (ipcDirectoryOverride ? *ipcDirectoryOverride : std::string(defaultIpcDirectory)) + name + suffix;
}

std::string daemonIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("BrackmoorDaemon.ipc", suffix);
}

std::string productIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("brackmoor.ipc", suffix);
}

std::string nautilusIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("nautilus.ipc", suffix);
}

std::string explorerIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("explorer.ipc", suffix);
}

std::string loggerServerIpcAddress(const std::string& suffix)
{
    return makeIpcAddress("LoggerServer.ipc", suffix);
}

std::string defaultIpcPort()
{
    return "60002";
}

int datagramType()
{
    return SOCK_DGRAM;
}

void initLogging(bool useLoggerServer, const std::string& name)
{
    // glog keeps the pointer it is given as the program's name, so the text lives for the process.
    static std::string programName;
    if (google::IsGoogleLoggingInitialized())
        return;
    programName = name.size() < 16 ? std::string(16 - name.size(), ' ') + name : name;
    google::InitGoogleLogging(programName.c_str());
    for (const google::LogSeverity severity : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR,
                                               google::GLOG_FATAL}) {
        google::SetLogDestination(severity, "");
        google::SetLogSymlink(severity, "");
    }
    FLAGS_log_prefix = false;
    if (useLoggerServer) {
        google::AddLogSink(LoggerServerSink::getOrCreate(name, true));
    } else {
        FLAGS_logtostderr = true;
        FLAGS_alsologtostderr = true;
        FLAGS_minloglevel = 0;
    }
}
