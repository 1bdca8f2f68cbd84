#pragma once
// Blocking socket plumbing of the guest: Unix-domain listeners private to their user, line reads,
// and the peer check every accepted connection goes through.

#include "platform/files/UniqueFd.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace pelko::guest {

class SocketIO {
public:
    SocketIO() = delete;

    // Binds a stream socket at the path (replacing a stale socket file), mode 0600, listening.
    // Throws GuestError when the path is too long or the bind fails.
    static platform::UniqueFd listenUnix(const std::filesystem::path& path);
    // Connects to the socket at the path; throws GuestError when nothing accepts there.
    static platform::UniqueFd connectUnix(const std::filesystem::path& path);
    // Whether the connected peer runs as this process's user.
    static bool peerIsSameUser(int fd);

    // Reads up to and without the line feed; false at end of stream or past maxBytes.
    static bool readLine(int fd, std::string& line, std::size_t maxBytes);

    // Ends a one-shot exchange: half-closes, reads and drops what the peer still sends (for at
    // most a few seconds, so that unread bytes never turn into a reset that loses our reply).
    static void finish(platform::UniqueFd fd);
};

}  // namespace pelko::guest
