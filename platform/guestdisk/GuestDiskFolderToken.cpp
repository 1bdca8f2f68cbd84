// Tokens made from the kernel's random bytes, kept on the folder as user extended attributes.
#include "platform/guestdisk/GuestDiskFolderToken.h"

#include "platform/guestdisk/GuestDiskHex.h"

#include <sys/random.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>

namespace pelko::platform {

// Makes random tokens and keeps them as an extended attribute of an open folder. Making and
// reading answer failure with an empty string, setting and removing with the error number.
std::string newGuestDiskToken() {
    std::array<unsigned char, guestDiskTokenBytes> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        return {};
    return guestDiskHex(bytes);
}

std::string guestDiskFolderToken(int folder, const char* attribute, bool& marks) {
    // The spare byte lets a value one character too long be read and then rejected by its length;
    // longer ones fail the call.
    char value[2 * guestDiskTokenBytes + 1];
    const ssize_t length = ::fgetxattr(folder, attribute, value, sizeof value);
    // errno counts only after a failure; a merely absent attribute leaves marks true.
    marks = length >= 0 || errno != ENOTSUP;
    if (length < 0)
        return {};
    const std::string token(value, std::size_t(length));
    return isGuestDiskHex(token, guestDiskTokenBytes) ? token : std::string();
}

int setGuestDiskFolderToken(int folder, const char* attribute, const std::string& token) {
    return ::fsetxattr(folder, attribute, token.data(), token.size(), 0) == 0 ? 0 : errno;
}

int removeGuestDiskFolderToken(int folder, const char* attribute) {
    if (::fremovexattr(folder, attribute) == 0 || errno == ENODATA || errno == ENOTSUP)
        return 0;
    return errno;
}

}  // namespace pelko::platform
