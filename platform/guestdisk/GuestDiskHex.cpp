// Lowercase hex, both ways, for the records beside the disk.
#include "platform/guestdisk/GuestDiskHex.h"

namespace pelko::platform {

namespace {

// Writes bytes as lowercase hex and reads digests back, checking the whole text before any digit
// is decoded.
constexpr char digits[] = "0123456789abcdef";

int valueOf(char digit) {
    return digit >= '0' && digit <= '9' ? digit - '0' : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10 : -1;
}

}  // namespace

std::string guestDiskHex(const unsigned char* bytes, std::size_t size) {
    std::string hex;
    hex.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xf];
    }
    return hex;
}

bool isGuestDiskHex(const std::string& text, std::size_t bytes) {
    // The digits are searched as a C string, so a null character inside the text is refused too.
    return text.size() == 2 * bytes && text.find_first_not_of(digits) == std::string::npos;
}

std::optional<GuestDiskDigest> guestDiskDigestOfHex(const std::string& hex) {
    GuestDiskDigest digest{};
    if (!isGuestDiskHex(hex, digest.size()))
        return std::nullopt;
    // The check above keeps valueOf from returning -1 here. The pair "a7" gives 10 * 16 + 7 = 167.
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(valueOf(hex[2 * i]) * 16 + valueOf(hex[2 * i + 1]));
    return digest;
}

}  // namespace pelko::platform
