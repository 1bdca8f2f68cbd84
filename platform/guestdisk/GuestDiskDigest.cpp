// A digest of bytes held whole.
#include "platform/guestdisk/GuestDiskDigest.h"

#include <openssl/evp.h>

namespace pelko::platform {

GuestDiskDigest guestDiskSHA256(const void* data, std::size_t size) {
    GuestDiskDigest digest{};
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace pelko::platform
