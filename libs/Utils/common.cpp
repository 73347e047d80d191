#include "common.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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
