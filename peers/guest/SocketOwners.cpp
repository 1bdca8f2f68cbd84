// Socket owners from /proc/<pid>/fd, read with getdents64 and readlinkat: no path strings built
// per descriptor, and one open per process.
#include "peers/guest/SocketOwners.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace pelko::guest {

using platform::UniqueFd;

namespace {

// Maps socket inodes to the names of the processes holding them. The numeric entries of /proc are
// gathered and sorted first, then each process of this user has its descriptor links read and
// matched against the wanted set. Every match is struck off that set, and its running empty ends
// both the descriptor walk and the process loop. Processes and their entries are opened relative
// to a held directory descriptor, and one that cannot be opened is passed over.
struct LinuxDirent64 {
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

// Calls `visit` with the name of each entry of the open directory until it returns false.
void forEachEntry(int directory, const std::function<bool(const char*)>& visit) {
    alignas(LinuxDirent64) char buffer[16 * 1024];
    for (;;) {
        const long size = ::syscall(SYS_getdents64, directory, buffer, sizeof(buffer));
        // Zero is the end of the directory and a negative size an error; both end the walk
        // quietly.
        if (size <= 0)
            return;
        for (long at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            // Records vary in size with their names, so the step comes from the record itself,
            // padding included.
            at += entry->length;
            if (entry->name[0] != '.' && !visit(entry->name))
                return;
        }
    }
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be digits: "123" passes, while "12a" and an empty text fail.
    return error == std::errc() && end == text.data() + text.size();
}

// "socket:[12345]" → 12345.
bool socketInode(std::string_view link, unsigned long& inode) {
    constexpr std::string_view prefix = "socket:[";
    // For "socket:[12345]", 14 characters with a prefix of 8, this takes 14 - 8 - 1 = 5 characters
    // from position 8.
    return link.starts_with(prefix) && link.ends_with(']') &&
           parseNumber(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode);
}

std::string processName(int processDirectory) {
    const UniqueFd comm(::openat(processDirectory, "comm", O_RDONLY | O_CLOEXEC));
    std::string name;
    if (comm)
        platform::DescriptorIO::readToEnd(comm.get(), name, 64);
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

}  // namespace

std::map<unsigned long, std::string> SocketOwners::find(std::set<unsigned long> inodes) {
    std::map<unsigned long, std::string> owners;
    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc || inodes.empty())
        return owners;
    std::vector<pid_t> processes;
    forEachEntry(proc.get(), [&](const char* name) {
        // Leaves out entries that are not processes, such as "self" and "meminfo".
        if (pid_t pid = 0; parseNumber(std::string_view(name), pid))
            processes.push_back(pid);
        return true;
    });
    std::ranges::sort(processes, std::greater<>());

    const uid_t self = ::getuid();
    char path[32];
    char link[64];
    for (const pid_t pid : processes) {
        *std::to_chars(path, path + sizeof(path) - 1, pid).ptr = '\0';
        const UniqueFd process(::openat(proc.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (!process || ::fstat(process.get(), &info) != 0 || info.st_uid != self)
            continue;
        const UniqueFd descriptors(::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!descriptors)
            continue;
        forEachEntry(descriptors.get(), [&](const char* name) {
            // readlinkat writes no terminating zero, so the link is bounded by the returned size.
            // A socket link fits easily: 8 + 20 + 1 = 29 bytes even for the longest 64-bit inode.
            const ssize_t size = ::readlinkat(descriptors.get(), name, link, sizeof(link));
            unsigned long inode = 0;
            // The erase both asks whether the inode is wanted and strikes it off, so a socket
            // shared by several processes goes to the first one visited, the highest pid.
            if (size > 0 && socketInode(std::string_view(link, std::size_t(size)), inode) &&
                inodes.erase(inode) > 0)
                owners.emplace(inode, processName(process.get()));
            return !inodes.empty();
        });
        if (inodes.empty())
            break;
    }
    return owners;
}

}  // namespace pelko::guest
