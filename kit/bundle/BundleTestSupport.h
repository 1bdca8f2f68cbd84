#pragma once
// Test fixtures for bundle code: real bundles in a temporary folder, sample records, and
// process identifiers that are known to be dead.

#include "kit/bundle/VMStoredConfig.h"

#include <QTemporaryDir>

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelko::kit::testing {

// An installed, stopped VM with relative machine-file paths: already normalized.
VMStoredConfig sampleConfig();

// The record's text grown to at least `size` bytes by an array of numbers under a key no reader
// knows: a valid record, which a reader that parsed it would accept.
std::string paddedRecordText(const VMStoredConfig& config, std::size_t size);

// The source folder's testdata/ file of that name.
std::filesystem::path testDataFile(const std::string& name);

// A temporary library folder holding bundles made for one test.
class BundleFolder {
public:
    BundleFolder();
    const std::filesystem::path& path() const { return m_path; }

    // "<folder>/<fileName>" with "config.json" holding the record (encoded as the store would).
    std::filesystem::path makeBundle(const std::string& fileName,
                                     const VMStoredConfig& config = sampleConfig());
    // A bundle whose "config.json" holds exactly this text.
    std::filesystem::path makeBundleWithText(const std::string& fileName, const std::string& configText);

private:
    QTemporaryDir m_directory;
    std::filesystem::path m_path;
};

// The pid of a child that has exited and been reaped, so no process has it (for now).
std::int32_t deadProcessID();

void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);

}  // namespace pelko::kit::testing
