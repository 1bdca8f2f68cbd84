// Opened relative to the runtime folder, never through a link.
#include "helper/services/RuntimeFolderRecord.h"

#include "platform/files/OpenFolder.h"
#include "platform/files/RegularFileReader.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace pelko::helper::RuntimeFolderRecord {

// The record is turned to text in memory first and handed over whole to replaceFile, whose zero
// return means success.
void save(const std::filesystem::path& folder, const std::string& name, const nlohmann::json& record,
          const std::string& unwritten) {
    const auto opened = platform::OpenFolder::open(folder);
    // errno is read straight after the failed open; a call put in between could overwrite it.
    if (!opened)
        throw std::system_error(errno, std::generic_category(), "The runtime folder cannot be opened");
    if (const int error = opened->replaceFile(name, record.dump()))
        throw std::system_error(error, std::generic_category(), unwritten);
}

std::optional<nlohmann::json> take(const std::filesystem::path& folder, const std::string& name,
                                   std::size_t largestFile) {
    std::string text;
    try {
        text = platform::RegularFileReader::readAll(folder / name, largestFile, O_NOFOLLOW);
    } catch (const platform::RegularFileError& error) {
        // With no file there is nothing to remove. After another failure, such as a link or a file
        // over the limit, what stands there is removed, so the next start does not meet it again.
        if (error.code() != std::errc::no_such_file_or_directory)
            discard(folder, name);
        return std::nullopt;
    }
    // Comes before the parse, so text that is no JSON is removed too.
    discard(folder, name);
    // The false turns exceptions off: bad text gives a discarded value, tested next.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

void discard(const std::filesystem::path& folder, const std::string& name) {
    if (const auto opened = platform::OpenFolder::open(folder))
        opened->remove(name);
}

}  // namespace pelko::helper::RuntimeFolderRecord
