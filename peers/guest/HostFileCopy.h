#pragma once
// A host file the guest is handed (the control channel's queueFile) copied onto its Desktop, whole
// or not at all, through folders reached from the guest's root and never through a link.

#include "peers/guest/GuestFileSystem.h"

#include <filesystem>
#include <functional>
#include <string>

namespace pelko::guest {

class HostFileCopy {
public:
    HostFileCopy() = delete;

    // Copies `hostFile` (a regular file) onto the Desktop under its own name, or the first free
    // numbered one, with its permissions; returns the copy's guest path. A file that tells no size
    // (a /proc file) is read to its end, up to a limit past which it is refused. `stopped` is asked
    // between slices: once it answers true the copy ends, leaving nothing. Throws GuestError, whose
    // sentence names the cause of a refusal: the file does not exist, is a folder, is not a regular
    // file, or cannot be read.
    static std::string toDesktop(const GuestFileSystem& files, const std::filesystem::path& hostFile,
                                 const std::function<bool()>& stopped);
};

}  // namespace pelko::guest
