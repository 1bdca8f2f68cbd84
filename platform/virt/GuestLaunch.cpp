// The guest program's command line, as the guest contract spells it.
#include "platform/virt/GuestLaunch.h"

#include "platform/guestdisk/GuestDiskStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// Splits the process's command line, in which a zero byte ends each argument.
std::vector<std::string> commandLineOf(const fs::path& process) {
    // A process that ends while it is read leaves its file unreadable: copied through the stream
    // that is an empty command line, where a stream iterator would throw.
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    std::vector<std::string> arguments;
    // Empty arguments are kept and the last zero byte adds none: "a\0\0b\0" gives "a", "" and "b".
    // A last piece without a zero byte runs to the end.
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\0', start);
        arguments.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? bytes.size() : end + 1;
    }
    return arguments;
}

// The value is the argument right after the option's first occurrence; an option that comes last
// has none.
std::optional<std::string> valueOf(const std::vector<std::string>& arguments, const std::string& option) {
    const auto found = std::find(arguments.begin(), arguments.end(), option);
    if (found == arguments.end() || std::next(found) == arguments.end())
        return std::nullopt;
    return *std::next(found);
}

// Compares the files themselves and not their spelling, so a link or another path to the same disk
// matches. A missing file gives false instead of an exception.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

}  // namespace

fs::path GuestLaunch::program() {
    // A variable that is set but empty counts as not set.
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
    // These ten arguments are there for every guest; the optional ones follow. Each element is one
    // whole argument without quoting. runtimeFolderOfGuestOn recognises a running guest by "run",
    // "--runtime" and "--disk", so their spelling has to change in both places.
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
        // A read-only share becomes "tools=/home/u/Tools:ro"; a writable one has no suffix.
        arguments.push_back(share.tag + "=" + share.path.string() + (share.readOnly ? ":ro" : ""));
    }
    // The network is stated either way, while the other options are left out when unset.
    arguments.push_back("--network");
    arguments.push_back(networkAttached ? "attached" : "detached");
    if (display) {
        arguments.push_back("--display");
        arguments.push_back(std::to_string(display->first) + "x" + std::to_string(display->second));
    }
    // The size is passed in bytes, so 4 GiB reads 4294967296; 0 means not told and leaves the
    // option out.
    if (memorySize > 0) {
        arguments.push_back("--memory");
        arguments.push_back(std::to_string(memorySize));
    }
    // The number is fixed, so whoever starts the program has to put the reservation at descriptor
    // 3.
    arguments.push_back("--reservation");
    arguments.push_back("3");
    return arguments;
}

std::optional<fs::path> GuestLaunch::runtimeFolderOfGuestOn(const fs::path& disk) {
    // If /proc cannot be opened, the loop has nothing to visit and the answer is none.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        struct stat owner {};
        // Only names made of digits are processes, which also leaves out "self". A process that
        // has ended fails the stat and is passed over, like those of other users.
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            ::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::getuid())
            continue;
        const auto arguments = commandLineOf(entry.path());
        // The size is tested first because both elements are read next. The folder of the program
        // does not matter, but its file name does: a guest program under another name is not
        // found.
        if (arguments.size() < 2 || fs::path(arguments[0]).filename() != "pelkovm-guest" ||
            arguments[1] != "run")
            continue;
        const auto guestDisk = valueOf(arguments, "--disk");
        const auto runtime = valueOf(arguments, "--runtime");
        // A guest started without a disk has no "--disk" and is passed over; the first guest on
        // the same file decides the result.
        if (guestDisk && runtime && sameFile(*guestDisk, disk))
            return fs::path(*runtime);
    }
    return std::nullopt;
}

}  // namespace pelko::platform
