#include "platform/guestdisk/GuestDiskWidenedTestSupport.h"

#include "platform/guestdisk/GuestDiskStore.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelko::platform::testing {

bool commitKilledWhileReading(const std::filesystem::path& disk, const std::filesystem::path& root) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
        const rlimit size{16 << 20, 16 << 20};
        ::setrlimit(RLIMIT_FSIZE, &size);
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
