#pragma once
// Digests and tokens as the records beside the disk write them: lowercase hex, two digits a byte.

#include "platform/guestdisk/GuestDiskDigest.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace pelko::platform {

std::string guestDiskHex(const unsigned char* bytes, std::size_t size);

template <std::size_t N>
std::string guestDiskHex(const std::array<unsigned char, N>& bytes) {
    return guestDiskHex(bytes.data(), N);
}

// The digest `hex` spells; nothing when it is not exactly that (another length, an uppercase or
// other character).
std::optional<GuestDiskDigest> guestDiskDigestOfHex(const std::string& hex);

// Whether `text` is `bytes` bytes in lowercase hex.
bool isGuestDiskHex(const std::string& text, std::size_t bytes);

}  // namespace pelko::platform
