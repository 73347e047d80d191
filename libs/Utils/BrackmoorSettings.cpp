#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "BrackmoorSettings.h"
#include "common.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

const std::string SLocalEditStoreTimer = "SLocalEditStoreTimer";
const std::string SCryptStatusChoice = "SCryptStatusChoice";
const std::string SGitPath = "SGitPath";
const std::string STheme = "STheme";
const std::string SCustomTitle = "SCustomTitle";
const std::string SLanguage = "SLanguage";
const std::string SEncryptionMode = "SEncryptionMode";
const std::string SVersion = "SVersion";

const std::string pathSeparator = "/";

const char* const BrackmoorVersion = "v0.1.11";

namespace {

const char* const Section = "General";
const char* const FileName = "Brackmoor.ini";

// A FIFO or a device in place of the file, even one put there after a look at the name, is no
// settings file and must not hold the open up; a file past the bound reads as none either.
std::shared_ptr<BrackmoorSettings::Ini> loadIni(const std::string& path)
{
    auto ini = std::make_shared<BrackmoorSettings::Ini>();
    if (path.empty())
        return ini;
    if (const std::optional<std::string> contents = readRegularFile(path, kSmallFileLimit))
        ini->LoadData(*contents);
    return ini;
}

// Where a save of path lands: the file itself, or what the link there leads to (the final one of a
// chain, which need not exist yet). Empty, with why, for a chain too long or a link that cannot be read.
std::string saveTarget(const std::string& path, std::string& why)
{
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0)
            return errno == ENOENT ? target : (why = std::strerror(errno), std::string());
        if (!S_ISLNK(info.st_mode))
            return target;
        std::string next(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), next.data(), next.size());
        if (length < 0 || static_cast<size_t>(length) >= next.size()) {
            why = length < 0 ? std::strerror(errno) : "the link changed while it was read";
            return std::string();
        }
        next.resize(static_cast<size_t>(length));
        if (next.empty() || next.front() != '/') {
            const size_t slash = target.rfind('/');
            next = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + next;
        }
        target = next;
    }
    why = std::strerror(ELOOP);
    return std::string();
}

// A new file beside target, created with the mode a file of the user's would get; -1 with why.
int createBeside(const std::string& target, std::string& temporary, std::string& why)
{
    const size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = directory + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                why = std::strerror(errno);
            return fd;
        }
    }
    why = std::strerror(EEXIST);
    return -1;
}

// Writes the whole file anew beside the old one and renames it into place, so that a full disk or
// a crash leaves the old settings whole. A file there that is not a regular one is never replaced,
// nor one past the read bound: it was read as no settings, and a save would keep only the new key.
bool writeIni(const BrackmoorSettings::Ini& ini, const std::string& path, std::string& why)
{
    const std::string target = saveTarget(path, why);
    if (target.empty())
        return false;
    struct stat old {};
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (exists && static_cast<uintmax_t>(old.st_size) > kSmallFileLimit) {
        why = "larger than " + std::to_string(kSmallFileLimit) + " bytes, so it was not read";
        return false;
    }
    std::string temporary;
    const int fd = createBeside(target, temporary, why);
    if (fd < 0)
        return false;
    if (exists) {
        // The old file's owner and mode stay; a change of owner needs privileges and is only tried.
        [[maybe_unused]] const int owned = ::fchown(fd, old.st_uid, old.st_gid);
        ::fchmod(fd, old.st_mode & 07777);
    }
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        why = std::strerror(errno);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    // A byte-order mark is written only when the loaded file had one (SimpleIni's UTF-8 mode).
    bool written = ini.SaveFile(file, true) == SI_OK && std::fflush(file) == 0 && !std::ferror(file)
                   && ::fsync(fd) == 0;
    if (!written)
        why = std::strerror(errno ? errno : EIO);
    if (std::fclose(file) != 0 && written) {
        why = std::strerror(errno);
        written = false;
    }
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
        why = std::strerror(errno);
        written = false;
    }
    if (!written)
        ::unlink(temporary.c_str());
    return written;
}

// An empty path means the settings have no file: changes stay in memory.
bool saveIni(const BrackmoorSettings::Ini& ini, const std::string& path)
{
    if (path.empty())
        return false;
    std::string why;
    if (writeIni(ini, path, why))
        return true;
    LOG(WARNING) << "BrackmoorSettings: settings not saved to " << path << ": " << why;
    return false;
}

std::string readValue(const BrackmoorSettings::Ini& ini, const std::string& key,
                      const std::string& defaultValue)
{
    const char* value = ini.GetValue(Section, key.c_str(), nullptr);
    return value ? std::string(value) : defaultValue;
}

// Returns whether the value changed; the caller marks the object dirty and saves.
bool storeValue(BrackmoorSettings::Ini& ini, const std::string& key, const std::string& value)
{
    if (readValue(ini, key, std::string()) == value)
        return false;
    ini.SetValue(Section, key.c_str(), value.c_str());
    return true;
}

} // namespace

BrackmoorSettings& BrackmoorSettings::instance()
{
    static BrackmoorSettings settings;
    return settings;
}

BrackmoorSettings::BrackmoorSettings()
{
    const std::string configDir = getConfigDir();
    if (!configDir.empty())
        userIniPath = configDir + pathSeparator + FileName;
    userIni = loadIni(userIniPath);
}

BrackmoorSettings::~BrackmoorSettings()
{
    if (userDirty)
        saveIni(*userIni, userIniPath);
    if (repoDirty && repoIni)
        saveIni(*repoIni, repoIniPath);
}

std::string BrackmoorSettings::getValue(const std::string& key, const std::string& defaultValue) const
{
    return readValue(*userIni, key, defaultValue);
}

bool BrackmoorSettings::setValue(const std::string& key, const std::string& value)
{
    if (!storeValue(*userIni, key, value))
        return true;
    userDirty = true;
    return saveIni(*userIni, userIniPath);
}

std::string BrackmoorSettings::getVersion() const
{
    const std::string version = getValue(SVersion, std::string());
    return version.empty() ? BrackmoorVersion : version;
}

bool BrackmoorSettings::setVersion(const std::string& value)
{
    return setValue(SVersion, value);
}

void BrackmoorSettings::checkAndUpdateVersion()
{
    const std::string stored = getValue(SVersion, std::string());
    if (stored == BrackmoorVersion)
        return;
    setValue(SVersion, BrackmoorVersion);
    if (stored.empty())
        std::cout << "BrackmoorSettings::checkAndUpdateVersion - Setting initial version: "
                  << BrackmoorVersion << std::endl;
    else
        std::cout << "BrackmoorSettings::checkAndUpdateVersion - Updating version from " << stored
                  << " to " << BrackmoorVersion << std::endl;
}

void BrackmoorSettings::openRepoSettings(const std::string& repoPath)
{
    if (repoIni) {
        if (repoDirty)
            saveIni(*repoIni, repoIniPath);
        repoIni.reset();
    }
    repoDirty = false;
    if (repoPath.empty())
        return;

    const std::string gitDir = resolveGitDir(repoPath + pathSeparator + ".git");
    // Without a git directory the file would land outside any repository: open nothing.
    if (gitDir.empty())
        return;
    repoIniPath = gitDir + pathSeparator + FileName;
    repoIni = loadIni(repoIniPath);
}

std::string BrackmoorSettings::getRepoValue(const std::string& key, const std::string& defaultValue) const
{
    return repoIni ? readValue(*repoIni, key, defaultValue) : defaultValue;
}

bool BrackmoorSettings::setRepoValue(const std::string& key, const std::string& value)
{
    if (!repoIni)
        return false;
    if (!storeValue(*repoIni, key, value))
        return true;
    repoDirty = true;
    return saveIni(*repoIni, repoIniPath);
}
