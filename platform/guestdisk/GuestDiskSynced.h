#pragma once
// Which states of the disk the guest's working copy comes from: a small record beside the disk,
// written by each commit (the state it is about to make current, before the slot that makes it
// so, and the state made current after), so that a start whose disk is at one of them knows the
// working copy is the guest's newest state and keeps it as the guest left it. Named with the very
// folder it speaks of (a copied bundle's working copy, or a folder made anew, is another one), and
// dropped when the disk changes without the working copy (a revert to a snapshot).

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

// A folder as the file system tells it apart from any other, also from one made later in a removed
// one's place with the same inode number (ext4 hands a freed one out again at once): its birth
// time, where the file system keeps one (else 0); where it keeps none, a random token the folder
// carries as an extended attribute, which a folder made anew lacks (else empty: nothing tells
// that folder from a new one).
struct GuestDiskWorkingCopyIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t bornSeconds = 0;
    std::uint32_t bornNanoseconds = 0;
    std::string token;
    bool operator==(const GuestDiskWorkingCopyIdentity&) const = default;

    bool born() const { return bornSeconds != 0 || bornNanoseconds != 0; }
};

// Whether the folder found is the very one the note names. Where the folder has a birth time, it
// decides with the device and inode (so notes written before tokens keep working there); where it
// has none, only a token both carry alike does.
bool isNotedWorkingCopy(const GuestDiskWorkingCopyIdentity& noted, const GuestDiskWorkingCopyIdentity& found);

// A state of the disk: its generation and the SHA-256 of its index, as its slot states them.
struct GuestDiskSyncedState {
    std::uint64_t generation = 0;
    GuestDiskDigest index{};
    bool operator==(const GuestDiskSyncedState&) const = default;
};

inline GuestDiskSyncedState guestDiskSyncedState(const GuestDiskSlot& slot) {
    return {slot.generation, slot.digest};
}

struct GuestDiskSynced {
    GuestDiskWorkingCopyIdentity workingCopy;
    // At most guestDiskSyncedStates of them.
    std::vector<GuestDiskSyncedState> states;
    bool operator==(const GuestDiskSynced&) const = default;
};
inline constexpr std::size_t guestDiskSyncedStates = 2;

// The record in the disk's folder: "disk.img" has ".disk.img.synced".
std::filesystem::path guestDiskSyncedRecord(const std::filesystem::path& disk);

// The folder's identity; nothing when it cannot be looked at. `birthTime` false takes the folder
// as a file system without birth times has it (a test's seam). `mark`: a folder without a birth
// time is given its token when it has none (where it cannot carry one, the token stays empty), as
// for a note about to name it; otherwise its token is only read.
std::optional<GuestDiskWorkingCopyIdentity> guestDiskWorkingCopyIdentity(const OpenFolder& folder,
                                                                         bool birthTime = true,
                                                                         bool mark = false);

// The record; nothing when there is none or it is not one (a link, a folder, too large, damaged,
// more states than kept): a start then brings the working copy to the disk, as without it.
std::optional<GuestDiskSynced> readGuestDiskSynced(const std::filesystem::path& disk);

// Replaces the record, durably and whole (a temporary file, flushed, renamed over it, never
// written through a link), whatever stands in its place. Returns 0 or an error number.
int writeGuestDiskSynced(const std::filesystem::path& disk, const GuestDiskSynced& synced);

// Removes the record, durably. Returns 0 (also when there is none) or an error number.
int dropGuestDiskSynced(const std::filesystem::path& disk);

}  // namespace pelko::platform
