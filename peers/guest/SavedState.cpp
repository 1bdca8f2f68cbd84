// Writing and reading the save file.
#include "peers/guest/SavedState.h"

#include "peers/guest/GuestError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace pelko::guest {

void SavedState::write(const std::filesystem::path& path, const std::string& fingerprint,
                       const nlohmann::json& state) {
    const nlohmann::json header = {{"format", format}, {"version", version}, {"fingerprint", fingerprint}};
    const std::string text =
        header.dump() + "\n" + state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::filesystem::path temporary = path.string() + ".partial";
    platform::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file)
        throw GuestError::internal("The save file " + path.string() + " cannot be written.");
    // Closing is checked too: a file system may report a lost write only then.
    const bool written = platform::DescriptorIO::writeAll(file.get(), text) == 0 &&
                         ::fsync(file.get()) == 0 && file.close() == 0;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw GuestError::internal("The save file " + path.string() + " could not be written completely.");
    }
}

nlohmann::json SavedState::read(const std::filesystem::path& path, const std::string& fingerprint) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw GuestError("The save file " + path.string() + " cannot be read.");
    std::string headerLine;
    std::string stateLine;
    std::getline(in, headerLine);
    std::getline(in, stateLine);
    const auto header = nlohmann::json::parse(headerLine, nullptr, false);
    const auto member = [&](const char* key) {
        const auto found = header.find(key);
        return found == header.end() ? nlohmann::json() : *found;
    };
    if (header.is_discarded() || !header.is_object() || member("format") != format ||
        member("version") != version)
        throw GuestError("The file " + path.string() + " is not a saved state.");
    if (member("fingerprint") != fingerprint)
        throw GuestError("The saved state was made for another configuration.");
    auto state = nlohmann::json::parse(stateLine, nullptr, false);
    if (state.is_discarded() || !state.is_object())
        throw GuestError("The saved state is damaged.");
    return state;
}

}  // namespace pelko::guest
