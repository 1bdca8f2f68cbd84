// A hidden partial file, written, closed and renamed without replacing anything.
#include "peers/guest/WholeFilePlacement.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/PartialName.h"
#include "platform/files/FileNameFit.h"
#include "platform/files/NoReplaceRename.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelko::guest {

std::string WholeFilePlacement::numberedName(const std::string& name, int n) {
    if (n < 2)
        return name;
    return platform::taggedFileName(name, " " + std::to_string(n));
}

std::string WholeFilePlacement::place(const platform::OpenFolder& folder,
                                      const platform::WideningNotes& notes, const std::string& fileName,
                                      const std::string& guestFolder,
                                      const std::function<void(int fd)>& writeBytes) {
    // What a write cut short here left (a guest stopped or suspended midway) goes first.
    PartialName::removeLeftovers(folder, notes);
    const auto partial = PartialName::forUpload(fileName);
    platform::UniqueFd out(::openat(folder.descriptor(), partial.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out)
        throw GuestError::internal("The file " + guestFolder + "/" + fileName +
                                   " cannot be written: " + std::strerror(errno) + ".");
    try {
        writeBytes(out.get());
        // A file system may report a lost write only when the file is closed.
        if (out.close() != 0)
            throw GuestError::internal("The file " + guestFolder + "/" + fileName +
                                       " could not be written completely.");
    } catch (...) {
        ::unlinkat(folder.descriptor(), partial.c_str(), 0);
        throw;
    }
    // The name was free when the caller looked, but what took it meanwhile (the guest's own file)
    // is never replaced: the file takes the next free numbered name, which the caller tells.
    std::string placed = fileName;
    int error = EEXIST;
    for (int n = 1; error == EEXIST && n <= mostNamesTried; ++n) {
        placed = numberedName(fileName, n);
        error = platform::renameWithoutReplacing(folder.descriptor(), partial.c_str(), folder.descriptor(),
                                                 placed.c_str());
    }
    if (error != 0) {
        ::unlinkat(folder.descriptor(), partial.c_str(), 0);
        throw GuestError::internal("The file " + guestFolder + "/" + fileName +
                                   " could not be put in place: " + std::strerror(error) + ".");
    }
    return placed;
}

}  // namespace pelko::guest
