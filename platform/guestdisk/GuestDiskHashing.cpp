// SHA-256 through OpenSSL's digest contexts.
#include "platform/guestdisk/GuestDiskHashing.h"

namespace pelko::platform::guest_disk {

// Runs a SHA-256 from a fresh context to its digest; digestOf finalizes the context, so all bytes
// and holes must be fed before it.
Hasher newHasher() {
    Hasher hasher(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr);
    return hasher;
}

GuestDiskDigest digestOf(const Hasher& hasher) {
    GuestDiskDigest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(hasher.get(), digest.data(), &length);
    return digest;
}

void hashHole(const Hasher& hasher, std::uint64_t length) {
    unsigned char bytes[16] = {'P', 'K', 'V', 'M', 'H', 'O', 'L', 'E'};
    // Most significant byte first, whatever the host's order: a length of 4096 ends in 0x10, 0x00.
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = static_cast<unsigned char>(length >> (8 * (7 - i)));
    EVP_DigestUpdate(hasher.get(), bytes, sizeof(bytes));
}

}  // namespace pelko::platform::guest_disk
