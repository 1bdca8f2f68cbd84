#pragma once
// Whether the guest's working copy was left as the disk's current state holds it: a small record
// beside the disk, written once nothing writes the working copy any more (the guest's clean stop
// after its last commit) and taken away by the next start before the guest runs again. A start
// over a kept working copy that finds it naming the disk's current state and this very folder
// needs no look at each entry: the disk lacks nothing of it. A guest cut short leaves no record, so
// what it left is looked at.

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pelko::platform {

// The working copy folder (its device and inode) and the disk's state it was left as (its
// generation and the SHA-256 of its index, as its slot states them).
struct GuestDiskSettled {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t generation = 0;
    GuestDiskDigest index{};
    bool operator==(const GuestDiskSettled&) const = default;
};

// The record in the disk's folder: "disk.img" has ".disk.img.settled".
std::filesystem::path guestDiskSettledRecord(const std::filesystem::path& disk);

// What the record would say of `folder` left as the disk's state `current` holds it; nothing when
// the folder cannot be looked at.
std::optional<GuestDiskSettled> guestDiskSettledAs(const OpenFolder& folder, const GuestDiskSlot& current);

// The record; nothing when there is none or it is not one.
std::optional<GuestDiskSettled> readGuestDiskSettled(const std::filesystem::path& disk);

// Replaces the record, durably and whole. Returns 0 or an error number.
int writeGuestDiskSettled(const std::filesystem::path& disk, const GuestDiskSettled& settled);

// Removes the record, durably. Returns 0 (also when there is none) or an error number.
int dropGuestDiskSettled(const std::filesystem::path& disk);

}  // namespace pelko::platform
