// The record is JSON: {"entries": [{"path": <path>, "device": n, "inode": n, "before": n,
// "widened": n}, ...]}, each path a string when it is UTF-8 and {"bytes": base64} when not.
#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/files/OpenFolderChain.h"
#include "platform/guestdisk/GuestDiskRecord.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/HostPathCoding.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t recordByteLimit = 4 << 20;
// Entries not taken are told in the log, a few at each start.
constexpr std::size_t ignoredTold = 10;

GuestDiskRecord recordOf(const fs::path& disk) {
    return GuestDiskRecord(disk, "widened", recordByteLimit);
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode));
    return text;
}

}  // namespace

fs::path guestDiskWidenedRecord(const fs::path& disk) {
    return recordOf(disk).path();
}

std::optional<std::vector<GuestDiskWidenedEntry>> readGuestDiskWidened(const fs::path& disk,
                                                                       std::string* problem) {
    return GuestDiskRecord::entriesIn<GuestDiskWidenedEntry>(
        recordOf(disk).read(), guestDiskWidenedLimit, problem,
        "a safe path of the guest with the entry's device, inode and modes",
        [](const nlohmann::json& item) -> std::optional<GuestDiskWidenedEntry> {
            const auto number = [&](const char* key, std::uint64_t largest) {
                return GuestDiskRecord::numberAt(item, key, largest);
            };
            const auto path = GuestDiskRecord::guestPathAt(item, "path");
            const auto device = number("device", std::numeric_limits<dev_t>::max());
            const auto inode = number("inode", std::numeric_limits<ino_t>::max());
            const auto before = number("before", 07777);
            const auto widened = number("widened", 07777);
            if (!path || !device || !inode || !before || !widened)
                return std::nullopt;
            return GuestDiskWidenedEntry{*path,
                                         {dev_t(*device), ino_t(*inode), mode_t(*before), mode_t(*widened)}};
        });
}

int writeGuestDiskWidened(const fs::path& disk, const std::vector<GuestDiskWidenedEntry>& entries) {
    const GuestDiskRecord record = recordOf(disk);
    if (entries.empty())
        return record.remove();
    if (entries.size() > guestDiskWidenedLimit)
        return EFBIG;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries)
        list.push_back({{"path", encodeHostPath(entry.path)},
                        {"device", std::uint64_t(entry.mode.device)},
                        {"inode", std::uint64_t(entry.mode.inode)},
                        {"before", std::uint64_t(entry.mode.before)},
                        {"widened", std::uint64_t(entry.mode.widened)}});
    return record.write({{"entries", list}});
}

bool takeGuestDiskWidened(const fs::path& disk, const OpenFolder& root, GuestDiskIndex& index,
                          const std::function<void()>& progress) {
    const auto tell = [&](const std::string& sentence) {
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(sentence));
    };
    std::string problem;
    auto recorded = readGuestDiskWidened(disk, &problem);
    if (!recorded) {
        tell("The record '" + guestDiskWidenedRecord(disk).string() +
             "' of the modes a commit opened cannot be read: " + problem +
             " The guest's files keep the modes the disk holds.");
        return false;
    }
    std::vector<GuestDiskWidenedEntry> entries;
    std::size_t ignored = 0;
    for (GuestDiskWidenedEntry& entry : *recorded) {
        if (entry.mode.isOwnerWidening()) {
            entries.push_back(std::move(entry));
        } else if (ignored++ < ignoredTold) {
            tell("The record '" + guestDiskWidenedRecord(disk).string() + "' says '" + entry.path +
                 "' was opened from mode " + octal(entry.mode.before) + " to " + octal(entry.mode.widened) +
                 ", which no commit does; it is ignored.");
        }
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // Folders on the way that the guest shut and no commit widened are opened for the moment.
    OpenFolderChain folders(root, S_IRUSR | S_IXUSR);
    bool changed = false;
    for (const GuestDiskWidenedEntry& entry : entries) {
        if (progress)
            progress();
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

void putBackGuestDiskWidened(const fs::path& disk, const OpenFolder& root) {
    // A record that cannot be read, and a note of what no commit does, put nothing back.
    std::vector<GuestDiskWidenedEntry> entries;
    if (auto recorded = readGuestDiskWidened(disk))
        for (GuestDiskWidenedEntry& entry : *recorded)
            if (entry.mode.isOwnerWidening())
                entries.push_back(std::move(entry));
    // Deepest first: a folder put back shut is not gone through again.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path > b.path; });
    OpenFolderChain folders(root, S_IRUSR | S_IXUSR);
    for (const GuestDiskWidenedEntry& entry : entries) {
        const auto [folderPath, name] = OpenFolderChain::split(entry.path);
        if (const OpenFolder* folder = folders.folder(folderPath))
            entry.mode.putBackAt(folder->descriptor(), std::string(name));
    }
}

}  // namespace pelko::platform
