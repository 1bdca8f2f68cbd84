#pragma once
// Digests taken a window at a time, internal to the store: of an index read from the disk, of a
// file's bytes as they are copied, with its holes as the disk defines them.

#include "platform/guestdisk/GuestDiskDigest.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pelko::platform::guest_disk {

// What is read, copied and hashed at a time.
constexpr std::size_t kChunk = 1 << 20;

using Hasher = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
Hasher newHasher();
GuestDiskDigest digestOf(const Hasher& hasher);
// Feeds a hole to a file's digest as GuestDiskStore.h defines it: a marker and its length, never
// its zeros, so that checking a hole costs the same whatever its length.
void hashHole(const Hasher& hasher, std::uint64_t length);

}  // namespace pelko::platform::guest_disk
