#pragma once
// Test helper: the modes of entries below folders shut to their owner, read as that owner.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace pelko::testing {

// The mode of each of `paths` below `root` in octal ("missing" for none), read from the top down:
// each folder is opened to its owner (0700) once its mode is read, so that what it holds can be
// read too. A folder's path sorts before those of what it holds.
inline std::map<std::string, std::string> modesFromTheTop(const std::filesystem::path& root,
                                                          const std::set<std::string>& paths) {
    std::map<std::string, std::string> modes;
    for (const std::string& path : paths) {
        struct stat status {};
        if (::lstat((root / path).c_str(), &status) != 0) {
            modes[path] = "missing";
            continue;
        }
        std::ostringstream text;
        text << std::oct << (status.st_mode & 07777);
        modes[path] = text.str();
        if (S_ISDIR(status.st_mode))
            ::chmod((root / path).c_str(), 0700);
    }
    return modes;
}

// What differs between the modes found and those expected, one sentence for each; empty when none.
inline std::string modesAmiss(const std::map<std::string, std::string>& found,
                              const std::map<std::string, std::string>& expected) {
    std::string amiss;
    for (const auto& [path, mode] : expected)
        if (const auto it = found.find(path); it == found.end() || it->second != mode)
            amiss += "'" + path + "' is at mode " + (it == found.end() ? "unknown" : it->second) + ", not " +
                     mode + ". ";
    return amiss;
}

}  // namespace pelko::testing
