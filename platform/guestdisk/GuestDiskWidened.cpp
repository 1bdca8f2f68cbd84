#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/files/OpenFolderChain.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/text/TerminalText.h"

#include <QString>

#include <algorithm>
#include <cstdio>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// Entries not taken are told in the log, a few at each start.
constexpr std::size_t ignoredTold = 10;

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode));
    return text;
}

}  // namespace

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
