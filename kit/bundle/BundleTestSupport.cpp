// Fixtures shared by the bundle tests.
#include "kit/bundle/BundleTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace pelko::kit::testing {

namespace fs = std::filesystem;

// Fixed values, so that two calls give equal records. The designated initializers must keep the
// order in which VMStoredConfig declares its fields.
VMStoredConfig sampleConfig() {
    using namespace std::chrono;
    return {
        .version = 1,
        .createdAt = sys_days(2025y / 3 / 1) + 9h + 30min,
        .modifiedAt = sys_days(2025y / 3 / 2) + 10h,
        .cpus = 4,
        .memoryBytes = 8ULL << 30,
        .diskBytes = 64ULL << 30,
        .restoreImagePath = "/images/UniversalMac.ipsw",
        .hardwareModelPath = "HardwareModel.bin",
        .machineIdentifierPath = "MachineIdentifier.bin",
        .auxiliaryStoragePath = "AuxiliaryStorage.bin",
        .diskPath = "disk.img",
        .sharedFolderReadOnly = true,
        .installed = true,
        .lastInstallBuild = "24D60",
        .lastInstallVersion = "15.3",
        .lastInstallDate = sys_days(2025y / 3 / 1) + 14h + 5min + 9s,
    };
}

std::string paddedRecordText(const VMStoredConfig& config, std::size_t size) {
    std::string text = config.encodeJSON();
    // Cuts the closing brace of the record, then the white space before it, so that the comma
    // added next directly follows the last value. The encoded text must contain a brace.
    text.resize(text.rfind('}'));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    text += ",\n  \"unknownPadding\" : [0";
    // The 4 is the length of the ending "]\n}\n", and each step adds two bytes. For a size of 100,
    // a text of 96 ends at exactly 100, while one of 95 grows to 97 and ends at 101. A record
    // already longer gets just the one zero.
    while (text.size() + 4 < size)
        text += ",0";
    return text + "]\n}\n";
}

fs::path testDataFile(const std::string& name) {
    return fs::path(PELKO_KIT_TESTDATA_DIR) / name;
}

// Relies on m_directory being declared before m_path, as members are initialized in that order.
BundleFolder::BundleFolder() : m_path(m_directory.path().toStdString()) {}

fs::path BundleFolder::makeBundle(const std::string& fileName, const VMStoredConfig& config) {
    return makeBundleWithText(fileName, config.encodeJSON());
}

fs::path BundleFolder::makeBundleWithText(const std::string& fileName, const std::string& configText) {
    const fs::path bundle = m_path / fileName;
    fs::create_directories(bundle);
    writeText(bundle / "config.json", configText);
    return bundle;
}

// The child leaves through _exit, which skips the exit handlers and buffered output it inherited
// from the test program.
std::int32_t deadProcessID() {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    // Until it is waited for, an exited child still holds its pid and would pass for an existing
    // process.
    waitpid(child, &status, 0);
    return child;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // A failed open also shows up here, since the stream stays in its failed state. The test is
    // marked failed but goes on.
    if (!file.flush())
        ADD_FAILURE() << "could not write " << path;
}

// A file that cannot be opened reads as empty text, so a caller cannot tell it from an empty file.
std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace pelko::kit::testing
