// The mark is an empty private file; whether it is there is all it says.
#include "platform/virt/GuestStartLook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelko::platform {

namespace fs = std::filesystem;

fs::path GuestStartLook::path(const fs::path& runtimeFolder) {
    return runtimeFolder / "look";
}

std::string GuestStartLook::waitSentence(std::string_view road) {
    return "The " + std::string(road) +
           " waits for the start's look at each of the guest's files, which stores on the disk what it lacks "
           "of them; over many files this takes a while.";
}

// A link or folder of that name is no mark, and a stat that fails for whatever reason reads as
// nothing pending.
bool GuestStartLook::pending(const fs::path& runtimeFolder) {
    struct stat status {};
    return ::fstatat(AT_FDCWD, path(runtimeFolder).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

// A mark left by an earlier guest is taken over, but a link in its place makes the open fail. The
// descriptor is closed at once, since the name alone is the mark.
GuestStartLook::GuestStartLook(const fs::path& runtimeFolder) : m_path(path(runtimeFolder)) {
    const int file = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0)
        ::close(file);
}

GuestStartLook::~GuestStartLook() {
    done();
}

// A second call finds no file, and its error is ignored. The path is not changed after
// construction, so threads need no lock.
void GuestStartLook::done() {
    ::unlink(m_path.c_str());
}

}  // namespace pelko::platform
