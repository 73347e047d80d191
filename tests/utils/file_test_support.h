#pragma once

// Whole-file reads and writes for the library tests, in binary so every byte comes back as stored.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace filetest {

inline std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent directories on the way, so a case can write deep into a fresh tree.
inline void writeAll(const std::filesystem::path& path, const std::string& text)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace filetest
