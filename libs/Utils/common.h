#pragma once

#include <absl/strings/str_format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Standard directories of the product on Linux.
// HOME when it is set and not empty, else the home directory of the effective user's password
// entry; empty when neither names one. Safe on any thread.
std::string getHomeDir();
std::string getLogDir();
// HOME + "/.local/share"; empty when no home directory can be found.
std::string getDataDir();
// HOME + "/.config"; empty when no home directory can be found.
std::string getConfigDir();
// The git directory that a repository's ".git" entry stands for, or "" when there is none.
std::string resolveGitDir(std::string gitPath);

// --- Files, paths and time ---

// Milliseconds since the Unix epoch, system clock.
int64_t currentTimeMillis();
// The current local time to the second, "%Y-%m-%d %H:%M:%S"; safe on any thread.
std::string localTimeString();
// nanoseconds since the epoch as UTC "%Y-%m-%dT%H:%M:%SZ", seconds truncated toward zero.
std::string utcTimeString(int64_t nanoseconds);
[[noreturn]] void sleepForever();
// Sets the modification time of an existing file to now; false (and an ERROR line) on failure.
bool touchFile(const std::string& path);
// True when something already exists at path or the directory and its parents were created.
bool createDirectories(const std::string& path);
// path relative to base, compared lexically after making both absolute; "." when equal.
std::filesystem::path relativePath(std::filesystem::path path, std::filesystem::path base);
// The whole file, byte for byte; "" when it cannot be read.
std::string readFile(const std::string& path);
// The one way the product opens a file of the user's that anyone may have put in place (the
// settings file, a shell start-up file): without waiting, so that a FIFO or a device there cannot
// hold the open up, and kept only when it is a regular file, links followed. flags are open(2)'s,
// without O_CREAT or O_TRUNC; the descriptor ends with an exec and blocks again as usual. -1 when
// there is nothing to open or it is no regular file, and then why, when given, says which.
int openRegularFile(const std::string& path, int flags, std::string* why = nullptr);
// The most the product reads of such a file that it takes in whole: far more than a settings or
// start-up file holds, and a bound on what a runaway file can cost.
constexpr size_t kSmallFileLimit = size_t(4) << 20;
// The whole regular file at path, opened as openRegularFile does, when it holds at most limit
// bytes (counted as read, whatever its size says); nothing otherwise, with why.
std::optional<std::string> readRegularFile(const std::string& path, size_t limit, std::string* why = nullptr);
// Copies source to a new file at destination (whatever was there is removed first).
bool QCopyFile(const std::string& source, const std::string& destination);
bool alwaysTrue();

// --- Strings and command lines ---

bool contains(const std::string& text, const std::string& needle);
bool contains(const std::string& text, char ch);
// Cuts text at the first ch, dropping it and what follows.
void eraseFrom(std::string& text, char ch);
// Removes the given characters from both ends of text, in place.
std::string& trim(std::string& text, const std::string& characters);
std::string join(const std::vector<std::string>& parts, const std::string& separator);
// Every piece between delimiters, empty pieces included; "" gives one empty piece.
std::vector<std::string> split(const std::string& text, char delimiter);
// As above; an empty delimiter makes every character a piece of its own.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
// path in double quotes, a leading "./" or ".\" dropped; an inner double quote is written as \".
std::string quotePath(const std::string& path);

// printf-style formatting into a string stream. "%%" writes "%"; a conversion without an
// argument, an argument without a conversion, or an argument that does not suit its
// conversion throws std::runtime_error, keeping what was written before.
void streamPrintf(std::stringstream& out, const char* format);

namespace common_detail {
// Writes the literal text of format up to its next conversion, stores that conversion
// ("%-08.3lf" and the like) and returns what follows it.
const char* nextConversion(std::stringstream& out, const char* format, std::string& conversion);
[[noreturn]] void throwMismatch(const std::string& conversion);
} // namespace common_detail

template <typename T, typename... Args>
void streamPrintf(std::stringstream& out, const char* format, const T& value, const Args&... args)
{
    std::string conversion;
    const char* rest = common_detail::nextConversion(out, format, conversion);
    std::string piece;
    const absl::FormatArg arg(value);
    if (!absl::FormatUntyped(&piece, absl::UntypedFormatSpec(conversion), {arg}))
        common_detail::throwMismatch(conversion);
    out << piece;
    streamPrintf(out, rest, args...);
}

// A random version-4 UUID, 36 lower-case characters in groups of 8-4-4-4-12.
std::string generateUuid();
// The words of a command line: split at spaces except inside paired quotes, nothing from
// the first "$" on; an empty list when no placeholder character is free.
std::vector<std::string> splitCommandLine(const std::string& commandLine);
std::string copyString(const std::string& text);
std::string duplicateString(const std::string& text);

// --- Dumps and digests ---

// Each byte as "%02X ", trailing space kept.
std::string hexString(const unsigned char* data, size_t length);
// MD5 of all bytes of text as 32 lower-case hex digits.
std::string md5Hex(const std::string& text);
// Offset, hex and printable columns, 16 bytes a line, logged at INFO.
void QHexdump(const unsigned char* data, int length);
// Offset, raw and printable columns, 16 bytes a line, logged at INFO.
void QChardump(const char* data, int length);

// --- Channel addresses and logging set-up ---

// "/tmp/" followed by name and suffix: the fixed address of one of the product's processes.
std::string makeIpcAddress(const std::string& name, const std::string& suffix);
std::string daemonIpcAddress(const std::string& suffix);
std::string productIpcAddress(const std::string& suffix);
std::string nautilusIpcAddress(const std::string& suffix);
std::string explorerIpcAddress(const std::string& suffix);
std::string loggerServerIpcAddress(const std::string& suffix);
// "60002".
std::string defaultIpcPort();
// The socket type code of a datagram channel (SOCK_DGRAM).
int datagramType();
// Puts the fixed addresses into directory instead of /tmp; for tests, which must not meet the
// product's real processes. Call before any channel exists. Until then /tmp holds, from the start
// of the process on, for global constants of any file too.
void setIpcAddressDirectory(const std::string& directory);

// Sets glog up once per process: no log files, no prefix, and either the logging-service sink
// (registered under name) or every record to standard error.
void initLogging(bool useLoggerServer, const std::string& name);
