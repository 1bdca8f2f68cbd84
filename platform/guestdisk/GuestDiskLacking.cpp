// Comparing a working copy with the disk's state, entry by entry, without changing either.
#include "platform/guestdisk/GuestDiskLacking.h"

#include "platform/files/FolderTreeWalk.h"
#include "platform/files/SlashPath.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskEntryStatus.h"
#include "platform/guestdisk/GuestDiskHashing.h"
#include "platform/guestdisk/GuestDiskUnstored.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace pelko::platform::guest_disk {

namespace {

// A walk's answer for an entry the disk lacks: ends the walk there.
constexpr int lacking = ECANCELED;

// Fills `into` from the file at `at`; false when it holds fewer bytes or cannot be read.
bool readWhole(int file, char* into, std::size_t length, std::uint64_t at) {
    while (length > 0) {
        const ssize_t got = ::pread(file, into, length, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        length -= std::size_t(got);
        at += std::uint64_t(got);
    }
    return true;
}

// Whether the file `name` of `folder` holds the entry's bytes, read a chunk at a time beside them.
bool holdsBytesOf(const GuestDiskStoreFile& disk, const GuestDiskEntry& entry, int folder,
                  const std::string& name, std::vector<char>& ours, std::vector<char>& disks,
                  const GuestDiskState::Progress& progress) {
    const UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return false;
    if (ours.empty()) {
        ours.resize(kChunk);
        disks.resize(kChunk);
    }
    std::uint64_t at = 0;
    for (const GuestDiskExtent& extent : entry.extents) {
        for (std::uint64_t done = 0; done < extent.length;) {
            progress();
            const std::size_t part = std::size_t(std::min<std::uint64_t>(kChunk, extent.length - done));
            if (!readWhole(file.get(), ours.data(), part, at + done))
                return false;
            if (extent.hole())
                std::fill_n(disks.begin(), part, '\0');
            else
                disk.read(extent.offset + done, disks.data(), part);
            if (std::memcmp(ours.data(), disks.data(), part) != 0)
                return false;
            done += part;
        }
        at += extent.length;
    }
    return true;
}

}  // namespace

bool holdsWhatTheDiskLacks(const GuestDiskStoreFile& disk, const GuestDiskIndex& index,
                           const OpenFolder& root, const GuestDiskState::Progress& progress) {
    // What the last commit left out stays as the guest has it whatever the start does; a record
    // that tells nothing sure keeps all of it.
    const auto recorded = readGuestDiskUnstored(disk.path());
    SlashPathSet unstored;
    if (recorded)
        for (const GuestDiskUnstoredEntry& entry : *recorded)
            insertOutermost(unstored, entry.path);
    const auto leftOut = [&](std::string_view path) { return !recorded || isAtOrUnderAny(unstored, path); };
    std::vector<char> ours;
    std::vector<char> disks;
    const auto held = [&](const FolderTreeWalk::Entry& found) {
        const auto at = index.find(found.path);
        const mode_t mode = found.status.st_mode;
        // Kept by the start unless the disk holds an entry of another kind there.
        if (leftOut(found.path))
            return at == index.end() || (isKept(mode) && at->second.type == typeOf(mode));
        if (at == index.end())
            return false;
        const GuestDiskEntry& entry = at->second;
        if (!isKept(mode) || entry.type != typeOf(mode))
            return false;
        const std::string name(found.name);
        switch (entry.type) {
            case GuestDiskEntry::Type::link:
                return OpenFolder::linkTargetAt(found.folder, name) == entry.target;
            case GuestDiskEntry::Type::folder:
                return entry.mode == (mode & 07777);
            case GuestDiskEntry::Type::file: {
                const EntryStatus status(found.status);
                return entry.mode == (mode & 07777) && entry.size == status.size &&
                       (matches(entry, status) ||
                        holdsBytesOf(disk, entry, found.folder, name, ours, disks, progress));
            }
        }
        return false;
    };
    bool lacks = false;
    const FolderTreeWalk walk({.unreadable = FolderTreeWalk::Unreadable::passedOver,
                               .visit =
                                   [&](const FolderTreeWalk::Entry& found) {
                                       progress();
                                       lacks = !held(found);
                                       return lacks ? lacking : 0;
                                   },
                               // What cannot be looked at is not known to be the disk's; what lies too
                               // deep for any path is, only where the last commit left it out.
                               .passedOver =
                                   [&](const FolderTreeWalk::Failure& passed) {
                                       lacks = lacks || !passed.tooDeep() || !leftOut(passed.path);
                                   }});
    const auto failure = walk.walk(root.descriptor());
    return lacks || (failure && !failure->tooDeep());
}

}  // namespace pelko::platform::guest_disk
