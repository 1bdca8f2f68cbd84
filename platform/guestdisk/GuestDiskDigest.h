#pragma once
// The SHA-256 digests the guest's disk keeps of its slots, its index, its segments and its files'
// bytes (see GuestDiskStore.h).

#include <array>
#include <cstddef>

namespace pelko::platform {

using GuestDiskDigest = std::array<unsigned char, 32>;

GuestDiskDigest guestDiskSHA256(const void* data, std::size_t size);

}  // namespace pelko::platform
