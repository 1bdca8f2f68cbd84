// The record is JSON: {"entries": [{"path": <path>, "device": n, "inode": n, "before": n,
// "widened": n}, ...]}, each path a string when it is UTF-8 and {"bytes": base64} when not.
#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/files/OpenFolderChain.h"
#include "platform/files/RegularFileReader.h"
#include "platform/virt/HostPathCoding.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t recordByteLimit = 4 << 20;

}  // namespace

fs::path guestDiskWidenedRecord(const fs::path& disk) {
    return disk.parent_path() / ("." + disk.filename().string() + ".widened");
}

std::vector<GuestDiskWidenedEntry> readGuestDiskWidened(const fs::path& disk) {
    std::string bytes;
    try {
        bytes = RegularFileReader::readAll(guestDiskWidenedRecord(disk), recordByteLimit, O_NOFOLLOW);
    } catch (const RegularFileError&) {
        return {};
    }
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object() || !json.contains("entries") || !json.at("entries").is_array() ||
        json.at("entries").size() > guestDiskWidenedLimit)
        return {};
    std::vector<GuestDiskWidenedEntry> entries;
    const auto number = [](const nlohmann::json& item, const char* key) {
        return item.contains(key) && item.at(key).is_number_unsigned();
    };
    for (const auto& item : json.at("entries")) {
        if (!item.is_object() || !item.contains("path") || !number(item, "device") ||
            !number(item, "inode") || !number(item, "before") || !number(item, "widened"))
            continue;
        const auto path = decodeHostPath(item.at("path"));
        if (!path || !isSafeGuestPath(path->native()))
            continue;
        entries.push_back(
            {path->native(),
             {dev_t(item.at("device").get<std::uint64_t>()), ino_t(item.at("inode").get<std::uint64_t>()),
              mode_t(item.at("before").get<std::uint64_t>() & 07777),
              mode_t(item.at("widened").get<std::uint64_t>() & 07777)}});
    }
    return entries;
}

int writeGuestDiskWidened(const fs::path& disk, const std::vector<GuestDiskWidenedEntry>& entries) {
    const auto folder = OpenFolder::open(disk.parent_path());
    if (!folder)
        return errno;
    const std::string name = guestDiskWidenedRecord(disk).filename().string();
    if (entries.empty()) {
        if (::unlinkat(folder->descriptor(), name.c_str(), 0) != 0)
            return errno == ENOENT ? 0 : errno;
        return folder->sync();
    }
    if (entries.size() > guestDiskWidenedLimit)
        return EOVERFLOW;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries)
        list.push_back({{"path", encodeHostPath(entry.path)},
                        {"device", std::uint64_t(entry.mode.device)},
                        {"inode", std::uint64_t(entry.mode.inode)},
                        {"before", std::uint64_t(entry.mode.before)},
                        {"widened", std::uint64_t(entry.mode.widened)}});
    const std::string bytes = nlohmann::json{{"entries", list}}.dump() + "\n";
    if (bytes.size() > recordByteLimit)
        return EOVERFLOW;
    return folder->replaceFile(name, bytes);
}

bool takeGuestDiskWidened(const fs::path& disk, const OpenFolder& root, GuestDiskIndex& index) {
    auto entries = readGuestDiskWidened(disk);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // Folders on the way that the guest shut and no commit widened are opened for the moment.
    OpenFolderChain folders(root, S_IRUSR | S_IXUSR);
    bool changed = false;
    for (const GuestDiskWidenedEntry& entry : entries) {
        const auto known = index.find(entry.path);
        if (known == index.end() || known->second.type == GuestDiskEntry::Type::link)
            continue;
        const auto [folderPath, name] = OpenFolderChain::split(entry.path);
        const OpenFolder* folder = folders.folder(folderPath);
        const auto status = folder ? folder->entryStatus(std::string(name)) : std::nullopt;
        if (!status || status->st_dev != entry.mode.device || status->st_ino != entry.mode.inode ||
            (status->st_mode & 07777) != entry.mode.widened ||
            S_ISDIR(status->st_mode) != (known->second.type == GuestDiskEntry::Type::folder))
            continue;
        if (known->second.mode != entry.mode.before) {
            known->second.mode = entry.mode.before;
            changed = true;
        }
    }
    return changed;
}

}  // namespace pelko::platform
