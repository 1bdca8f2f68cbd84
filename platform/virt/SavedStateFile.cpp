// Reads no more than the header line, however large the saved state is.
#include "platform/virt/SavedStateFile.h"

#include "platform/virt/VirtError.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pelko::platform {

namespace {
constexpr std::size_t kLongestHeader = 4096;

VirtError restoreFailed(const std::string& sentence) {
    return VirtError(VirtError::Code::restoreFailed, sentence);
}
}  // namespace

void SavedStateFile::checkHeader(const std::filesystem::path& file, const std::string& fingerprint) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw restoreFailed("The saved state '" + file.string() +
                            "' cannot be read: " + std::strerror(errno) + ".");
    std::string line;
    char c;
    while (line.size() <= kLongestHeader && stream.get(c) && c != '\n')
        line.push_back(c);
    const auto header = nlohmann::json::parse(line, nullptr, false);
    const auto field = [&](const char* key) {
        return header.is_object() && header.contains(key) ? header.at(key) : nlohmann::json();
    };
    if (field("format") != format || field("version") != version || !field("fingerprint").is_string())
        throw restoreFailed("The file '" + file.string() + "' is not a saved virtual machine state.");
    if (field("fingerprint") != fingerprint)
        throw restoreFailed("The saved state was made for another configuration and cannot be restored.");
}

}  // namespace pelko::platform
