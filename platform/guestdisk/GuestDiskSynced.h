#pragma once
// Which states of the disk the guest's working copy comes from: a small record beside the disk,
// written by each commit (the state it is about to make current, before the slot that makes it
// so, and the state made current after), so that a start whose disk is at one of them knows the
// working copy is the guest's newest state and keeps it as the guest left it. Named with the very
// folder it speaks of and the mark that folder carries at each state: a mark made anew for every
// state the disk takes, so that a copy of the folder (a backup put back, another machine's working
// copy, anything that copies its extended attributes) carries at most the mark of a state the disk
// has left. When the disk changes without the working copy (a revert to a snapshot) it names the
// folder with the mark it carries then, and no state.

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
// time, where the file system keeps one (else 0), and the mark it carries, a random token kept as
// an extended attribute of the folder (empty when it carries none).
struct GuestDiskWorkingCopyIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t bornSeconds = 0;
    std::uint32_t bornNanoseconds = 0;
    std::string token;
    // False where the folder's file system keeps no extended attributes: it never carries a mark.
    bool marks = true;
    bool operator==(const GuestDiskWorkingCopyIdentity&) const = default;

    bool born() const { return bornSeconds != 0 || bornNanoseconds != 0; }
};

// A state of the disk: its generation and the SHA-256 of its index, as its slot states them, and
// the mark the working copy carries at it (empty where it carries none).
struct GuestDiskSyncedState {
    std::uint64_t generation = 0;
    GuestDiskDigest index{};
    std::string token;
    bool operator==(const GuestDiskSyncedState&) const = default;

    bool isOf(const GuestDiskSlot& slot) const {
        return generation == slot.generation && index == slot.digest;
    }
};

struct GuestDiskSynced {
    // The folder. Its token is the mark it carried when the disk was changed without it (and an
    // earlier build's one mark for all its states); each state names its own.
    GuestDiskWorkingCopyIdentity workingCopy;
    // At most guestDiskSyncedStates of them, oldest first.
    std::vector<GuestDiskSyncedState> states;
    bool operator==(const GuestDiskSynced&) const = default;
};
inline constexpr std::size_t guestDiskSyncedStates = 2;

// Whether the folder found is the very one the note names, at the disk's state `current`: the same
// device and inode, the same birth time where the folder has one, and the mark of `current` or of
// a state the note names after it (a commit cut short once the folder took the next state's mark,
// before the disk made that state current). A state noted without a mark is decided by the birth
// time alone, so notes of builds that marked no folder keep working where the folder has one; a
// note of earlier builds names one mark for all its states.
bool isNotedWorkingCopy(const GuestDiskSynced& note, const GuestDiskWorkingCopyIdentity& found,
                        const GuestDiskSlot& current);

// Whether the folder found carries the mark the note names for the disk's state `current`, or for
// a state it names after it, whichever folder it is: a mark is made anew for every state the disk
// takes, so a folder carrying it (the working copy itself, or a copy of it made since, in the
// bundle's place or with the whole bundle) holds the guest's newest state, which the disk may lack.
bool carriesMarkOfDiskState(const GuestDiskSynced& note, const GuestDiskWorkingCopyIdentity& found,
                            const GuestDiskSlot& current);

// Whether the note speaks of the folder found, whatever state it names: the same device and inode,
// the same birth time where the folder has one, and a mark the note names; a note that names no
// mark at all, by the birth time alone. A note that speaks of neither the folder nor the disk's
// current state is of another time (put back from a backup of the bundle's small files, planted):
// it tells nothing of the working copy.
bool namesWorkingCopyFolder(const GuestDiskSynced& note, const GuestDiskWorkingCopyIdentity& found);

// Whether the note names the disk's state `current`.
bool namesDiskState(const GuestDiskSynced& note, const GuestDiskSlot& current);

// The record in the disk's folder: "disk.img" has ".disk.img.synced".
std::filesystem::path guestDiskSyncedRecord(const std::filesystem::path& disk);

// The folder's identity and the mark it carries; nothing when it cannot be looked at. `birthTime`
// false takes the folder as a file system without birth times has it (a test's seam).
std::optional<GuestDiskWorkingCopyIdentity> guestDiskWorkingCopyIdentity(const OpenFolder& folder,
                                                                         bool birthTime = true);

// The working copy `folder` is about to be of the disk's state `next` (by a commit whose disk is
// still at `current`, or a start that brought it to the disk's state `next`): the note is written
// naming the folder at `current` with the mark it carries now and at `next` with a mark made anew,
// then the folder takes that mark. Cut short anywhere, the note accepts what the folder carries. A
// folder that cannot take its mark is noted at `next` without one (told in the log): where it has
// no birth time, the next start then cannot tell it from a copy, and brings it to the disk's state.
// `note` is what was written. Returns 0 or the error of the folder's look or the note's write; the
// host's calls go through the disk's fault seam.
int noteGuestDiskWorkingCopy(const GuestDiskStoreFile& disk, const OpenFolder& folder,
                             const std::optional<GuestDiskSlot>& current, const GuestDiskSlot& next,
                             GuestDiskSynced& note);

// Once the disk is at the last state `note` names, the note names that one alone. Returns 0 or an
// error number; the note then still names the state before as well.
int settleGuestDiskWorkingCopy(const GuestDiskStoreFile& disk, GuestDiskSynced& note);

// The record; nothing when there is none or it is not one (a link, a folder, too large, damaged,
// more states than kept). An earlier build's "settled" key is read past.
std::optional<GuestDiskSynced> readGuestDiskSynced(const std::filesystem::path& disk);

// Replaces the record, durably and whole (a temporary file, flushed, renamed over it, never
// written through a link), whatever stands in its place. Returns 0 or an error number.
int writeGuestDiskSynced(const std::filesystem::path& disk, const GuestDiskSynced& synced);

// Removes the record, durably. Returns 0 (also when there is none) or an error number.
int dropGuestDiskSynced(const std::filesystem::path& disk);

// The disk is about to change without its working copy (a revert to a snapshot): the record names
// the working copy folder beside the disk as it stands, with its mark, and no state, so that the
// next start brings it to the disk's state rather than taking the record for lost. Without that
// folder the record goes. Returns 0 or an error number.
int forgetGuestDiskWorkingCopy(const std::filesystem::path& disk);

}  // namespace pelko::platform
