// Claiming a guest address: a flock on "<address>.lock" in the base folder says who holds it.
// The lock files stay (removing a flock'ed file races with the next claimer); the kernel drops
// the lock of a holder that dies, so an address is never lost to a crash.
#include "platform/virt/RuntimeFolder.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// "127.255.255.255" is the longest dotted address.
constexpr std::size_t kLongestFolderName = 15;
constexpr int kAddressCount = 256 * 254;

VirtError folderError(const std::string& sentence) {
    return VirtError(VirtError::Code::internalError, sentence);
}

bool fitsSocketPaths(const fs::path& base) {
    return base.string().size() + 1 + kLongestFolderName + 1 + RuntimeFolder::longestSocketName <=
           RuntimeFolder::longestSocketPath;
}

// Makes the folder 0700 unless it exists; then insists that it is a real folder of ours that
// nobody else can enter, since the guest's sockets are the machine's doors.
void makePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw folderError("The runtime folder '" + folder.string() +
                          "' cannot be made: " + std::strerror(errno) + ".");
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & 077) != 0)
        throw folderError("The runtime folder '" + folder.string() +
                          "' is not a private folder of this user; remove it and try again.");
}

// Removes the folders that holders which died (the whole host process killed) left behind: a
// folder whose address lock nobody holds belongs to no one.
void sweepStaleFolders(const fs::path& base) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        if (!entry.is_directory(error) || entry.is_symlink(error))
            continue;
        const fs::path lockPath = base / (entry.path().filename().string() + ".lock");
        const UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            fs::remove_all(entry.path(), error);
    }
}

std::string addressAt(int index) {
    return "127.77." + std::to_string(index / 254) + "." + std::to_string(index % 254 + 1);
}

}  // namespace

fs::path RuntimeFolder::baseFolder() {
    fs::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        base = fs::path(runtime) / "pelkovm";
        if (!fitsSocketPaths(base))
            base.clear();
    }
    if (base.empty())
        base = "/tmp/pelkovm-" + std::to_string(::getuid());
    makePrivateFolder(base);
    return base;
}

std::unique_ptr<RuntimeFolder> RuntimeFolder::claim() {
    const fs::path base = baseFolder();
    sweepStaleFolders(base);
    for (int index = 0; index < kAddressCount; ++index) {
        const std::string address = addressAt(index);
        const fs::path lockPath = base / (address + ".lock");
        UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock)
            throw folderError("The address lock '" + lockPath.string() +
                              "' cannot be opened: " + std::strerror(errno) + ".");
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        const fs::path folder = base / address;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        makePrivateFolder(folder);
        return std::unique_ptr<RuntimeFolder>(new RuntimeFolder(folder, address, std::move(lock)));
    }
    throw folderError("No guest address is free: too many virtual machines are running.");
}

RuntimeFolder::~RuntimeFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

}  // namespace pelko::platform
