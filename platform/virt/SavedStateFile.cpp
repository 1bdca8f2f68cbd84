// Reads no more than the header line, however large the saved state is, and nothing that is
// not a regular file.
#include "platform/virt/SavedStateFile.h"

#include "platform/files/RegularFileReader.h"
#include "platform/virt/VirtError.h"

#include <nlohmann/json.hpp>

namespace pelko::platform {

namespace {
VirtError restoreFailed(const std::string& sentence) {
    return VirtError(VirtError::Code::restoreFailed, sentence);
}
}  // namespace

// A missing "format" reads as null, which never equals the expected text, so a header without it
// is turned away like one of another format.
std::optional<int> SavedStateFile::readableVersion(const nlohmann::json& header) {
    if (!header.is_object())
        return std::nullopt;
    const auto found = header.find("version");
    if (header.value("format", nlohmann::json()) != format || found == header.end() || !found->is_number_integer())
        return std::nullopt;
    // An unsigned number past the signed range turns negative here, 18446744073709551615 into -1,
    // and so falls below oldestVersion.
    const auto saved = found->get<std::int64_t>();
    if (saved < oldestVersion || saved > version)
        return std::nullopt;
    return int(saved);
}

void SavedStateFile::checkHeader(const std::filesystem::path& file, const std::string& fingerprint) {
    std::string start;
    try {
        // One byte more than longestHeader leaves room for the newline after a header of 4096
        // bytes.
        start = RegularFileReader::readStart(file, longestHeader + 1);
    } catch (const RegularFileError& error) {
        throw restoreFailed("The saved state '" + file.string() + "' cannot be read: " + error.reason() +
                            ".");
    }
    const std::string line = start.substr(0, start.find('\n'));
    // With false as the third argument, bad JSON gives a discarded value instead of an exception;
    // it is no object, so readableVersion() turns it down.
    const auto header = nlohmann::json::parse(line, nullptr, false);
    // readableVersion() must come first, since value() throws on anything but an object.
    if (!readableVersion(header) || !header.value("fingerprint", nlohmann::json()).is_string())
        throw restoreFailed("The file '" + file.string() + "' is not a saved virtual machine state.");
    if (header.at("fingerprint") != fingerprint)
        throw restoreFailed("The saved state was made for another configuration and cannot be restored.");
}

}  // namespace pelko::platform
