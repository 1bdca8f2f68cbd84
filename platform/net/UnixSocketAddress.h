#pragma once
// Unix-domain stream sockets reached by a path in the file system.

#include <sys/un.h>

#include <filesystem>
#include <optional>

namespace pelko::platform {

// The address of the socket at the path; nothing when the path is too long for one.
std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& socket);

// Connects the descriptor to the address, again if a signal cuts the call short; 0 or the errno.
int connectUnixSocket(int fd, const sockaddr_un& address);

}  // namespace pelko::platform
