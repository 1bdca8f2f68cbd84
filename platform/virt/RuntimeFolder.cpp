// Claiming a guest address: the abstract socket "pelkovm/guest-address/<address>" says who holds
// it. Abstract names live in the kernel, not in a user's folder, so every user and session sees
// the same ones, and the kernel drops the name of a holder that dies: no address is lost to a crash.
#include "platform/virt/RuntimeFolder.h"

#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/VirtError.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

// Removes the folder as it stands, never through a link within; errno's number, 0 when it is gone.
int removeTree(const fs::path& folder) {
    const auto parent = OpenFolder::open(folder.parent_path());
    return parent ? parent->remove(folder.filename().string()) : errno;
}

// Removes the folders that holders which died (the whole host process killed) left behind: a
// folder whose address nobody holds belongs to no one. The reservation is held while removing, so
// no claimer makes that folder meanwhile.
void sweepStaleFolders(const fs::path& base) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        if (!entry.is_directory(error) || entry.is_symlink(error))
            continue;
        if (const auto reservation = RuntimeFolder::reserveAddress(entry.path().filename().string()))
            removeTree(entry.path());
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

std::optional<UniqueFd> RuntimeFolder::reserveAddress(const std::string& address) {
    const std::string name = "pelkovm/guest-address/" + address;
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    // sun_path[0] stays zero: that makes the name abstract.
    if (name.size() + 1 > sizeof(socketAddress.sun_path))
        return std::nullopt;
    std::memcpy(socketAddress.sun_path + 1, name.data(), name.size());
    UniqueFd reservation(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!reservation)
        throw folderError("A guest address cannot be reserved: " + std::string(std::strerror(errno)) + ".");
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(reservation.get(), reinterpret_cast<const sockaddr*>(&socketAddress), length) != 0) {
        if (errno == EADDRINUSE)
            return std::nullopt;
        throw folderError("A guest address cannot be reserved: " + std::string(std::strerror(errno)) + ".");
    }
    return reservation;
}

std::unique_ptr<RuntimeFolder> RuntimeFolder::claim() {
    const fs::path base = baseFolder();
    sweepStaleFolders(base);
    for (int index = 0; index < kAddressCount; ++index) {
        const std::string address = addressAt(index);
        auto reservation = reserveAddress(address);
        if (!reservation)
            continue;
        const fs::path folder = base / address;
        removeTree(folder);
        makePrivateFolder(folder);
        return std::unique_ptr<RuntimeFolder>(new RuntimeFolder(folder, address, std::move(*reservation)));
    }
    throw folderError("No guest address is free: too many virtual machines are running.");
}

void RuntimeFolder::remove(const fs::path& folder) {
    // A removal stops at the first entry that someone else removed first; the next pass goes on.
    std::error_code error;
    for (int pass = 0; pass < 100 && fs::symlink_status(folder, error).type() != fs::file_type::not_found;
         ++pass)
        removeTree(folder);
}

RuntimeFolder::~RuntimeFolder() {
    remove(m_path);
}

}  // namespace pelko::platform
