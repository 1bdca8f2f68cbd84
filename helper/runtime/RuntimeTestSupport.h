#pragma once
// Fixtures of the runtime tests: bundles with a given record, identifiers of dead processes,
// and a count of the times a file was replaced (atomic writes rename a new file over it).

#include "kit/bundle/VMStoredConfig.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelko::helper::testing {

// "<folder>/<fileName>" holding "config.json" with the record.
std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& fileName,
                                 const kit::VMStoredConfig& config = {});

// The pid of a child that has exited and been reaped.
std::int32_t deadProcessID();

std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);

// Watches one file name in a folder (inotify) from its creation on.
class FileReplacementCounter {
public:
    FileReplacementCounter(const std::filesystem::path& folder, const std::string& fileName);
    ~FileReplacementCounter();
    FileReplacementCounter(const FileReplacementCounter&) = delete;
    FileReplacementCounter& operator=(const FileReplacementCounter&) = delete;

    // Replacements so far: renames onto the name and writes closed on it, a temporary closed
    // after its rename counted once.
    int count();

private:
    int m_fd = -1;
    std::string m_fileName;
    int m_count = 0;
    bool m_lastWasRename = false;
};

}  // namespace pelko::helper::testing
