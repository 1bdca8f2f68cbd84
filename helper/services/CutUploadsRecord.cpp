// One small JSON object: {"files": [names], "more": count}.
#include "helper/services/CutUploadsRecord.h"

#include "helper/services/RuntimeFolderRecord.h"
#include "kit/bundle/StableHash.h"
#include "platform/text/TerminalText.h"

#include <nlohmann/json.hpp>

namespace pelko::helper {

namespace {

// Room in the file for the object around the names and the count.
constexpr std::size_t frameRoom = 64;

// A name as the save left it: escaped, so holding no control of any kind. Escaping changes only
// controls and the backslashes that start what reads as an escape; without its backslashes, a
// name the save wrote reads the same escaped again.
bool isShownText(const std::string& name) {
    std::string plain = name;
    std::erase(plain, '\\');
    return platform::terminalSafeText(plain) == plain;
}

}  // namespace

CutUploadsRecord CutUploadsRecord::of(const std::vector<std::string>& paths) {
    CutUploadsRecord record;
    std::size_t size = frameRoom;
    for (const std::string& path : paths) {
        std::string shown = platform::terminalSafeText(path);
        const std::size_t stored = nlohmann::json(shown).dump().size() + 1;
        if (record.more == 0 && size + stored <= largestFile) {
            size += stored;
            record.files.push_back(std::move(shown));
        } else {
            ++record.more;
        }
    }
    return record;
}

std::string CutUploadsRecord::sentence(std::string_view road) const {
    std::string names;
    for (std::size_t index = 0; index < files.size() && index < mostShown; ++index)
        names += (index ? ", " : "") + files[index];
    const std::size_t unnamed = more + (files.size() > mostShown ? files.size() - mostShown : 0);
    if (unnamed > 0)
        names += " and " + std::to_string(unnamed) + " more";
    return "These files were not sent to the guest whole, as the " + std::string(road) +
           " of the VM cut their transfer short: " + names + ".";
}

std::string CutUploadsRecord::fileName(const std::string& bundlePath) {
    return "cut-uploads-" + kit::stableHash(bundlePath);
}

void CutUploadsRecord::save(const std::filesystem::path& folder, const std::string& bundlePath) const {
    RuntimeFolderRecord::save(folder, fileName(bundlePath), {{"files", files}, {"more", more}},
                              "The record of cut transfers cannot be written");
}

std::optional<CutUploadsRecord> CutUploadsRecord::take(const std::filesystem::path& folder,
                                                       const std::string& bundlePath) {
    const auto json = RuntimeFolderRecord::take(folder, fileName(bundlePath), largestFile);
    if (!json || !json->is_object() || !json->contains("files") || !(*json)["files"].is_array() ||
        !json->contains("more") || !(*json)["more"].is_number_unsigned())
        return std::nullopt;
    CutUploadsRecord record;
    record.more = (*json)["more"].get<std::size_t>();
    for (const auto& file : (*json)["files"]) {
        if (!file.is_string() || !isShownText(file.get<std::string>()))
            return std::nullopt;
        record.files.push_back(file.get<std::string>());
    }
    if (record.files.empty() && record.more == 0)
        return std::nullopt;
    return record;
}

}  // namespace pelko::helper
