#pragma once

#include <string>

// Standard directories of the product on Linux.
std::string getLogDir();
// HOME + "/.local/share"; empty when no home directory can be found.
std::string getDataDir();
// HOME + "/.config"; empty when no home directory can be found.
std::string getConfigDir();
// The git directory that a repository's ".git" entry stands for, or "" when there is none.
std::string resolveGitDir(std::string gitPath);
