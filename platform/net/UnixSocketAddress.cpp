/*
 * Builds Unix-domain addresses from file system paths and connects descriptors to them, reporting
 * failure through the return value.
 */
#include "platform/net/UnixSocketAddress.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pelko::platform {

std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    // Equality is refused too, to leave a terminating zero: a 108-byte sun_path takes 107 bytes of
    // path.
    if (path.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

int connectUnixSocket(int fd, const sockaddr_un& address) {
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace pelko::platform
