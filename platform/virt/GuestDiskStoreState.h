#pragma once
// What the store's loading, unpacking and commits share, internal to the store: the current state
// as read from the disk, and how a working copy's entry is compared with its record.

#include "platform/virt/GuestDiskStore.h"

#include <QLoggingCategory>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::platform {

Q_DECLARE_LOGGING_CATEGORY(guestDiskLog)

struct GuestDiskStore::State {
    std::optional<std::pair<GuestDiskSlot, int>> current;
    GuestDiskIndex index;
    GuestDiskStoreSpace space;
    GuestDiskExtent indexExtent;
    // A version-1 tree that is still the current state.
    bool legacy = false;

    // Throws VirtError (invalidDiskImage) when the disk's current state is damaged.
    static std::unique_ptr<State> load(const GuestDiskStoreFile& disk);
};

namespace guest_disk {

constexpr std::size_t kChunk = 1 << 20;

using Hasher = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
Hasher newHasher();
GuestDiskDigest digestOf(const Hasher& hasher);

GuestDiskEntry::Type typeOf(mode_t mode);
// Folders, files and links: what the disk holds of a guest's tree.
bool isKept(mode_t mode);
GuestDiskStamp stampOf(const struct stat& status);
// The file in the working copy is as its entry's bytes were written.
bool matches(const GuestDiskEntry& entry, const struct stat& status);
std::string childPath(const std::string& folder, std::string_view name);

}  // namespace guest_disk

}  // namespace pelko::platform
