/*
 * Builds a scratch disk and the mode records its tests plant there, and cuts a commit short by
 * forking a child whose file size limit turns a write into a SIGKILL.
 */
#include "platform/guestdisk/GuestDiskWidenedTestSupport.h"

#include "platform/guestdisk/GuestDiskStore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace pelko::platform::testing {

WidenedScratch::WidenedScratch(const std::filesystem::path& within)
    : m_folder(within.empty() ? QTemporaryDir()
                              : QTemporaryDir(QString::fromStdString((within / "scratch-XXXXXX").string()))) {
}

WidenedMode widenedAsItStands(const std::filesystem::path& entry, mode_t before) {
    // lstat describes a link itself, not its target. Permission bits and file type are split from
    // the one st_mode: 0100400 gives 0400 and S_IFREG.
    struct stat status {};
    ::lstat(entry.c_str(), &status);
    return {status.st_dev,
            status.st_ino,
            before,
            mode_t(status.st_mode & 07777),
            WidenedMode::birthOf(AT_FDCWD, entry.string()),
            mode_t(status.st_mode & S_IFMT),
            WidenedMode::handleOf(AT_FDCWD, entry.string())};
}

void WidenedScratch::makeDisk() const {
    // The file must exist before resize_file can extend it.
    std::ofstream(disk(), std::ios::binary).close();
    std::filesystem::resize_file(disk(), 64 << 20);
}

bool commitKilledWhileReading(const std::filesystem::path& disk, const std::filesystem::path& root) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
        // The limit of 16 MiB lies below the 32 MiB where the disk's file bytes start, so the
        // first such write raises SIGXFSZ, which the handler turns into the SIGKILL the parent
        // looks for.
        const rlimit size{16 << 20, 16 << 20};
        ::setrlimit(RLIMIT_FSIZE, &size);
        // A commit that throws ends in the plain exit below, which the parent reports as false.
        try {
            GuestDiskStore(disk).commit(root);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

}  // namespace pelko::platform::testing
