// The disk store's shared test pieces, as GuestDiskStoreTestSupport.h describes them.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/testing/FileContents.h"
#include "platform/virt/AddressSanitizer.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

namespace pelko::platform::testing {

namespace fs = std::filesystem;

// The value starts with the permissions in decimal, followed by " -> " and the target for a link
// or " = " and the bytes for a regular file. Folders and other kinds have the permissions alone,
// so an empty file ("420 = ") still differs from a folder.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> entries;
    // The iterator does not enter folders through links by default, so a link loop cannot keep the
    // walk going.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        std::string description = std::to_string(int(status.permissions()));
        if (fs::is_symlink(status)) {
            description += " -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            // An empty file inserts nothing and sets the stream's fail bit, but the string read
            // from it afterwards is still simply empty.
            bytes << in.rdbuf();
            description += " = " + bytes.str();
        }
        entries[it->path().lexically_relative(root).string()] = description;
    }
    return entries;
}

void damage(const fs::path& disk, const std::string& text, std::uint64_t from) {
    const std::string bytes = pelko::testing::fileContents(disk);
    const auto at = bytes.find(text, from);
    // On a miss this returns from damage() alone: the test is marked failed and its caller goes
    // on.
    ASSERT_NE(at, std::string::npos) << text;
    // Opening for reading as well as writing keeps the contents, where writing alone would
    // truncate the disk.
    std::fstream file(disk, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(at));
    // One bit of the text's first byte changes, 'a' (0x61) becoming 'A' (0x41), and the size stays
    // the same.
    file.put(char(bytes[at] ^ 0x20));
}

std::string checkOutInBoundedChild(const fs::path& disk, const fs::path& root,
                                   const GuestDiskBounds& bounds) {
    int pipe[2];
    if (::pipe(pipe) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string said;
        if (!builtWithAddressSanitizer) {
            std::ifstream statm("/proc/self/statm");
            std::uint64_t pages = 0;
            statm >> pages;
            // The limit counts the whole address space, including what the fork inherited, so 512
            // MiB are added to what is mapped already. With 50000 pages of 4096 bytes that is
            // 204800000 + 536870912 = 741670912.
            const rlim_t bytes = pages * std::uint64_t(::sysconf(_SC_PAGESIZE)) + (512u << 20);
            const rlimit memory{bytes, bytes};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        try {
            GuestDiskStore(disk, bounds).checkOut(root);
            said = "taken";
        } catch (const VirtError& error) {
            said = error.message();
        } catch (const std::exception& error) {
            // An allocation refused by the limit arrives here as std::bad_alloc, so its text
            // begins with "failed: " and cannot be taken for a refusal by the store.
            said = std::string("failed: ") + error.what();
        }
        const bool written = ::write(pipe[1], said.data(), said.size()) == ssize_t(said.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[4096];
    // Read to the end before waiting, so the child cannot block on a full pipe. The end comes
    // because the parent closed its own writing end.
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof(buffer))) > 0;)
        said.append(buffer, std::size_t(got));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Nothing said means the child died before it could report, and the raw wait status then shows
    // how.
    return said.empty() ? "the child ended with status " + std::to_string(status) : said;
}

void noteAnotherMachinesWorkingCopy(const fs::path& disk) {
    const auto current = GuestDiskStoreFile(disk, O_RDONLY).current();
    ASSERT_TRUE(current) << "The disk has a state.";
    GuestDiskSynced note;
    note.workingCopy.inode = 1;
    // Generation and digest are the disk's own, so the record agrees with its state and differs in
    // the working copy it names.
    note.states.push_back({current->first.generation, current->first.digest, std::string(32, 'c')});
    ASSERT_EQ(writeGuestDiskSynced(disk, note), 0);
}

// Each slot is read as an 8-byte tag, a 4-byte version and an 8-byte generation, both numbers
// big-endian. Nothing else in the slot is checked, and {0, 0} means that neither block has the
// tag.
std::pair<std::uint32_t, std::uint64_t> currentSlot(const fs::path& disk) {
    std::ifstream in(disk, std::ios::binary);
    std::pair<std::uint32_t, std::uint64_t> best{0, 0};
    // Rounded down to whole blocks, so an image of 1050000 bytes is taken to end at 1048576.
    const auto end = fs::file_size(disk) / 4096 * 4096;
    for (std::uint64_t offset : {end - 8192, end - 4096}) {
        std::string slot(20, '\0');
        in.seekg(std::streamoff(offset));
        in.read(slot.data(), 20);
        if (slot.substr(0, 8) != "PKVMTREE")
            continue;
        std::uint64_t version = 0, generation = 0;
        for (int i = 8; i < 12; ++i)
            version = (version << 8) | std::uint8_t(slot[std::size_t(i)]);
        for (int i = 12; i < 20; ++i)
            generation = (generation << 8) | std::uint8_t(slot[std::size_t(i)]);
        if (generation > best.second)
            best = {std::uint32_t(version), generation};
    }
    return best;
}

void waitPastChangeTimes(const fs::path& root) {
    // Stays at zero for an empty folder, which makes the wait end at once.
    timespec latest{};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        if (status.st_ctim.tv_sec > latest.tv_sec ||
            (status.st_ctim.tv_sec == latest.tv_sec && status.st_ctim.tv_nsec > latest.tv_nsec))
            latest = status.st_ctim;
    }
    for (;;) {
        // Linux stamps files from this coarse clock. The precise clock could already be past a
        // stamp while another write would still get the same one.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > latest.tv_sec || (now.tv_sec == latest.tv_sec && now.tv_nsec > latest.tv_nsec))
            return;
        ::usleep(1000);
    }
}

std::uint64_t allocatedBytes(const fs::path& file) {
    struct stat status {};
    ::stat(file.c_str(), &status);
    // st_blocks counts units of 512 bytes, whatever the file system's own block size.
    return std::uint64_t(status.st_blocks) * 512;
}

// A caller can raise `kill` from 1 until this returns true, and so stop the step at each of its
// calls in turn.
bool endsUnlessKilledAtCall(int kill, const std::function<void(const GuestDiskFault& killAt)>& step) {
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        // Counts as ended, so that a caller repeating until the step ends does not go on without a
        // child.
        return true;
    }
    if (child == 0) {
        int calls = 0;
        const GuestDiskFault killAt = [&](GuestDiskCall) {
            // SIGKILL cannot be caught, so no destructor or handler tidies up and the disk stays
            // as the calls before left it.
            if (++calls == kill)
                ::kill(::getpid(), SIGKILL);
            return 0;
        };
        // An exception must not leave this block, or the child would go on running the remaining
        // tests as a second process.
        try {
            step(killAt);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    const bool ended = WIFEXITED(status);
    // A step that threw exits with 1, which fails the test but still counts as ended. Death by
    // another signal, such as a crash, fails it too.
    EXPECT_TRUE(ended ? WEXITSTATUS(status) == 0 : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    return ended;
}

}  // namespace pelko::platform::testing
