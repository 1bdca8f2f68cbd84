// Reads no more than the header line, however large the saved state is, and nothing that is
// not a regular file.
#include "platform/virt/SavedStateFile.h"

#include "platform/files/RegularFileReader.h"
#include "platform/virt/VirtError.h"

#include <nlohmann/json.hpp>

namespace pelko::platform {

namespace {
constexpr std::size_t kLongestHeader = 4096;

VirtError restoreFailed(const std::string& sentence) {
    return VirtError(VirtError::Code::restoreFailed, sentence);
}
}  // namespace

void SavedStateFile::checkHeader(const std::filesystem::path& file, const std::string& fingerprint) {
    std::string start;
    try {
        start = RegularFileReader::readStart(file, kLongestHeader + 1);
    } catch (const RegularFileError& error) {
        throw restoreFailed("The saved state '" + file.string() + "' cannot be read: " + error.reason() +
                            ".");
    }
    const std::string line = start.substr(0, start.find('\n'));
    const auto header = nlohmann::json::parse(line, nullptr, false);
    const auto field = [&](const char* key) {
        return header.is_object() && header.contains(key) ? header.at(key) : nlohmann::json();
    };
    const auto saved = field("version");
    if (field("format") != format || !saved.is_number_integer() || saved.get<std::int64_t>() < oldestVersion ||
        saved.get<std::int64_t>() > version || !field("fingerprint").is_string())
        throw restoreFailed("The file '" + file.string() + "' is not a saved virtual machine state.");
    if (field("fingerprint") != fingerprint)
        throw restoreFailed("The saved state was made for another configuration and cannot be restored.");
}

}  // namespace pelko::platform
