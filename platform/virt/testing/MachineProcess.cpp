// pelko-machine-process DISK FINGERPRINT: the process of a machine alone, for the tests that kill
// it outright. It starts the guest of the installed disk as a machine starts it, tells the guest's
// runtime folder on its descriptor 3 once the guest is ready, and runs until it is killed.
#include "platform/virt/RunningGuest.h"
#include "platform/virt/VirtError.h"

#include <unistd.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace pelko::platform;
    if (argc != 3) {
        std::cerr << "usage: pelko-machine-process DISK FINGERPRINT\n";
        return 2;
    }
    const std::filesystem::path disk = argv[1];
    GuestLaunch launch;
    launch.disk = disk;
    launch.fingerprint = argv[2];
    std::unique_ptr<RunningGuest> guest;
    try {
        guest = RunningGuest::launch({{disk}, disk}, launch, {});
    } catch (const VirtError& error) {
        std::cerr << "pelko-machine-process: " << error.what() << "\n";
        return 1;
    }
    const std::string folder = guest->runtimeFolder().string() + "\n";
    if (::write(3, folder.data(), folder.size()) != ssize_t(folder.size()))
        return 1;
    ::close(3);
    for (;;)
        ::pause();
}
