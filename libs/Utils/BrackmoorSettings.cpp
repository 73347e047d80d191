#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "BrackmoorSettings.h"
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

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

// The settings file as a stream, when path names a regular file (or a link to one). It is opened
// without waiting and checked once open: a FIFO there, even one put in place after a look at the
// name, would block until a peer came, and a directory or a device holds no settings.
FILE* openRegularFile(const std::string& path, int flags, const char* mode)
{
    if (path.empty())
        return nullptr;
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, mode);
    if (!file)
        ::close(fd);
    return file;
}

std::shared_ptr<BrackmoorSettings::Ini> loadIni(const std::string& path)
{
    auto ini = std::make_shared<BrackmoorSettings::Ini>();
    if (FILE* file = openRegularFile(path, O_RDONLY, "rb")) {
        ini->LoadFile(file);
        std::fclose(file);
    }
    return ini;
}

// An empty path means the settings have no file: changes stay in memory. The file is emptied only
// once it has been found to be a regular one.
void saveIni(const BrackmoorSettings::Ini& ini, const std::string& path)
{
    FILE* file = openRegularFile(path, O_WRONLY | O_CREAT, "wb");
    if (!file)
        return;
    if (::ftruncate(::fileno(file), 0) == 0)
        ini.SaveFile(file, true);
    std::fclose(file);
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

void BrackmoorSettings::setValue(const std::string& key, const std::string& value)
{
    if (!storeValue(*userIni, key, value))
        return;
    userDirty = true;
    saveIni(*userIni, userIniPath);
}

std::string BrackmoorSettings::getVersion() const
{
    const std::string version = getValue(SVersion, std::string());
    return version.empty() ? BrackmoorVersion : version;
}

void BrackmoorSettings::setVersion(const std::string& value)
{
    setValue(SVersion, value);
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

void BrackmoorSettings::setRepoValue(const std::string& key, const std::string& value)
{
    if (!repoIni || !storeValue(*repoIni, key, value))
        return;
    repoDirty = true;
    saveIni(*repoIni, repoIniPath);
}
