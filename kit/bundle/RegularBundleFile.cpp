// lstat, so a link in a file's place is seen as the link.
#include "kit/bundle/RegularBundleFile.h"

#include "kit/bundle/VMError.h"

#include <sys/stat.h>

#include <string>

namespace pelko::kit {

void requireRegularBundleFile(const std::filesystem::path& url, std::string_view role) {
    struct stat status {};
    if (::lstat(url.c_str(), &status) != 0 || S_ISREG(status.st_mode))
        return;
    throw VMError("The VM's " + std::string(role) + " " + url.string() +
                  " is not a regular file inside its bundle.");
}

void requireRegularMachineFiles(const VMFileLayout& layout) {
    requireRegularBundleFile(layout.diskURL(), "disk");
    // The machine writes the disk in place: a second name of its data (a hard link from a copy
    // made with links, such as some backups) would be changed with it.
    struct stat disk {};
    if (::lstat(layout.diskURL().c_str(), &disk) == 0 && disk.st_nlink > 1)
        throw VMError("The VM's disk " + layout.diskURL().string() +
                      " has another name (a hard link), which writing it would change too.");
    requireRegularBundleFile(layout.auxiliaryStorageURL(), "auxiliary storage");
    requireRegularBundleFile(layout.hardwareModelURL(), "hardware model");
    requireRegularBundleFile(layout.machineIdentifierURL(), "machine identifier");
    requireRegularBundleFile(layout.suspendStateURL(), "saved state");
}

}  // namespace pelko::kit
