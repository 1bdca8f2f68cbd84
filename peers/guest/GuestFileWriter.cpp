// A temporary of a name no other entry holds (O_EXCL), written, then renamed into place.
#include "peers/guest/GuestFileWriter.h"

#include "peers/guest/GuestError.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace pelko::guest {

namespace {

// Sixteen zero-padded hex digits and the closing null fill the 17 chars: a draw of 255 gives
// 00000000000000ff. Each thread has its own generator, so no lock is needed.
std::string temporaryName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(random()));
    return ".pelkovm-write-" + std::string(text);
}

}  // namespace

void GuestFileWriter::replace(const platform::OpenFolder& folder, const std::string& name,
                              const std::function<void(int fd)>& writeBytes) {
    // Takes the error as an argument, so errno is read before building the message can change it.
    const auto failed = [&](int error) {
        return GuestError::internal("The file " + (folder.path() / name).string() +
                                    " cannot be written: " + std::strerror(error) + ".");
    };
    std::string temporary;
    platform::UniqueFd file;
    // Only a name already taken earns another draw; leaving the loop without a file means sixteen
    // were taken.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = temporaryName();
        file.reset(::openat(folder.descriptor(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file && errno != EEXIST)
            throw failed(errno);
    }
    if (!file)
        throw failed(EEXIST);
    try {
        // The umask trims openat's mode but not fchmod's: under umask 022, a file of 0664 stays
        // 0664.
        if (const auto existing = folder.entryStatus(name); existing && S_ISREG(existing->st_mode))
            ::fchmod(file.get(), existing->st_mode & 07777);
        writeBytes(file.get());
        // Both names resolve from one open descriptor, so the rename stays in this folder even if
        // its path moves meanwhile.
        if (::renameat(folder.descriptor(), temporary.c_str(), folder.descriptor(), name.c_str()) != 0)
            throw failed(errno);
    } catch (...) {
        // Only the temporary this writer made, by the name it made it under.
        ::unlinkat(folder.descriptor(), temporary.c_str(), 0);
        throw;
    }
}

}  // namespace pelko::guest
