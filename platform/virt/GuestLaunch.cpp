// The guest program's command line, as the guest contract spells it.
#include "platform/virt/GuestLaunch.h"

#include "platform/guestdisk/GuestDiskStore.h"

#include <cstdlib>
#include <system_error>

namespace pelko::platform {

namespace fs = std::filesystem;

fs::path GuestLaunch::program() {
    if (const char* configured = std::getenv("PELKOVM_GUEST_PROGRAM"); configured && configured[0])
        return configured;
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return (error ? fs::path("/proc/self/exe") : executable).parent_path() / "pelkovm-guest";
}

fs::path GuestLaunch::root(const fs::path& runtimeFolder) const {
    return disk ? GuestDiskStore::workingFolder(*disk) : runtimeFolder / "root";
}

std::vector<std::string> GuestLaunch::arguments(const fs::path& program, const fs::path& runtimeFolder,
                                                const std::string& address) const {
    std::vector<std::string> arguments = {
        program.string(), "run",      "--runtime", runtimeFolder.string(),
        "--address",      address,    "--root",    root(runtimeFolder).string(),
        "--fingerprint",  fingerprint};
    if (disk) {
        arguments.push_back("--disk");
        arguments.push_back(disk->string());
    }
    if (restoreFile) {
        arguments.push_back("--restore");
        arguments.push_back(restoreFile->string());
    }
    if (recovery)
        arguments.push_back("--recovery");
    for (const GuestShare& share : shares) {
        arguments.push_back("--share");
        arguments.push_back(share.tag + "=" + share.path.string() + (share.readOnly ? ":ro" : ""));
    }
    arguments.push_back("--network");
    arguments.push_back(networkAttached ? "attached" : "detached");
    if (display) {
        arguments.push_back("--display");
        arguments.push_back(std::to_string(display->first) + "x" + std::to_string(display->second));
    }
    if (memorySize > 0) {
        arguments.push_back("--memory");
        arguments.push_back(std::to_string(memorySize));
    }
    arguments.push_back("--reservation");
    arguments.push_back("3");
    return arguments;
}

}  // namespace pelko::platform
