// Measures the real guest over a tree past the host's real limit on inotify watches, which is per
// user: a process of its own (the holder) takes all of this user's watches but SPARE (3,000 by
// default) on inotify instances of its own, as other programs and VMs of the same user do, and the
// guest (`pelkovm-guest`, started as a machine starts it) runs over a working copy of FOLDERS
// folders (200,000 by default: half of them in one folder, half nested) with what is left. No seam: the kernel refuses the watches. Under
// root the whole run is made as the user nobody (root's watches are shared by everything else that
// runs as root). Figures: each start until the guest is ready beside `find -printf ''` of the same
// tree (goal: within 3x), the idle guest's CPU as a share of one core over SECONDS (20 by default;
// goal: under 10 %), its resident memory when ready and its growth while idle (goal: flat), and
// each stop (SIGTERM, the guest's own graceful stop, with the write-back of files written in
// folders all over the tree just before) beside the stop's graceful wait (30 s). Every file
// written must come back from the disk with its bytes, and every folder must be on it. Lines
// "= key value" are the figures bench/run-all collects. Exits with 1 when a byte is missing or a
// step fails.
// Usage: GuestWatchLimitBench [FOLDERS] [SECONDS] [SPARE]
#include "bench/SimulatedGuest.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pelko;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kNobody = 65534;
constexpr double kGracefulWaitSeconds = 30;
constexpr double kIdleCpuGoalPercent = 10;
constexpr std::uint64_t kGuestMemory = std::uint64_t(4) << 30;
// A file is written in every this many folders before each stop.
constexpr int kEditEvery = 100;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Folder n of `folders`: the first half side by side in one folder, as a guest's program makes a
// folder per item, the rest nested in folders of 100 within folders of 20.
std::string folderPath(int n, int folders) {
    if (n < folders / 2)
        return "wide/w" + std::to_string(n);
    const int m = n - folders / 2;
    return "g" + std::to_string(m / 2000) + "/h" + std::to_string(m / 100) + "/f" + std::to_string(m);
}

std::string editPath(int n, int folders) {
    return folderPath(n, folders) + "/edit.txt";
}

std::string editBytes(int n, int round) {
    return "round " + std::to_string(round) + " of folder " + std::to_string(n) + "\n" +
           std::string(std::size_t(n % 61), char('a' + (n + round) % 26));
}

// A process's CPU (user and system, all its threads) in seconds, from its stat line.
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The fields after the command's name, which may hold spaces, closed by the last ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index)
        if (index == 14 || index == 15)
            ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

double residentMiBOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024;
    return 0;
}

// The holder: a child that takes this user's watches, one per folder of the tree (an inotify
// instance of its own counts its own watches on the same folders), until the kernel refuses one,
// then gives back `spare`. It tells how many it holds through the pipe and holds them until the
// pipe it waits on closes.
struct Holder {
    pid_t pid = -1;
    long held = 0;
};

Holder holdWatches(const fs::path& tree, long spare) {
    int toParent[2];
    int fromParent[2];
    if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(fromParent, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the holder");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot fork the holder");
    if (pid == 0) {
        ::close(toParent[0]);
        ::close(fromParent[1]);
        std::vector<std::pair<int, int>> watches;  // instance, watch
        std::vector<platform::UniqueFd> instances;
        bool refused = false;
        const auto take = [&](const std::string& path) {
            // An instance holds as many watches as it likes; a few spread the kernel's bookkeeping.
            if (instances.empty() || watches.size() % 65536 == 0) {
                instances.emplace_back(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
                if (!instances.back())
                    return false;
            }
            const int instance = instances.back().get();
            const int wd = ::inotify_add_watch(instance, path.c_str(), IN_DELETE_SELF | IN_ONLYDIR);
            if (wd < 0) {
                refused = errno == ENOSPC;
                return false;
            }
            watches.emplace_back(instance, wd);
            return true;
        };
        const platform::UniqueFd top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        take(tree.string());
        const platform::FolderTreeWalk walk({.unreadable = platform::FolderTreeWalk::Unreadable::stops,
                                             .visit =
                                                 [&](const platform::FolderTreeWalk::Entry& entry) {
                                                     if (!S_ISDIR(entry.status.st_mode))
                                                         return 0;
                                                     return take("/proc/self/fd/" +
                                                                 std::to_string(entry.folder) + "/" +
                                                                 std::string(entry.name))
                                                                ? 0
                                                                : ECANCELED;
                                                 },
                                             .order = platform::FolderTreeWalk::Order::byName,
                                             .seen = platform::FolderTreeWalk::Seen::folders});
        if (!refused)
            walk.walk(top.get());
        long held = -1;
        if (refused && long(watches.size()) > spare) {
            for (long n = 0; n < spare; ++n) {
                ::inotify_rm_watch(watches.back().first, watches.back().second);
                watches.pop_back();
            }
            held = long(watches.size());
        }
        [[maybe_unused]] const auto told = ::write(toParent[1], &held, sizeof held);
        char byte;
        [[maybe_unused]] const auto ended = ::read(fromParent[0], &byte, 1);
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(fromParent[0]);
    Holder holder{pid, 0};
    if (::read(toParent[0], &holder.held, sizeof holder.held) != sizeof holder.held || holder.held < 0) {
        ::close(toParent[0]);
        ::close(fromParent[1]);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("the tree has too few folders to take this user's watches");
    }
    ::close(toParent[0]);
    // Left open (close-on-exec, so the guest does not inherit it): the holder ends when this
    // process does.
    (void)fromParent[1];
    return holder;
}

// The real guest over the disk's working copy, until its control socket accepts.
struct Guest {
    pid_t pid = -1;
    std::unique_ptr<platform::RuntimeFolder> folder;
    double startSeconds = 0;
};

Guest startGuest(const fs::path& disk) {
    Guest guest;
    guest.folder = platform::RuntimeFolder::claim();
    const auto start = Clock::now();
    guest.pid = bench::spawnSimulatedGuest(*guest.folder, platform::GuestDiskStore::workingFolder(disk), disk,
                                           std::nullopt, kGuestMemory);
    while (!platform::guestSocketAccepts(guest.folder->path() / "control.sock")) {
        if (::waitpid(guest.pid, nullptr, WNOHANG) == guest.pid)
            throw std::runtime_error("the guest ended before it was ready");
        if (Clock::now() - start > std::chrono::minutes(10)) {
            ::kill(guest.pid, SIGKILL);
            ::waitpid(guest.pid, nullptr, 0);
            throw std::runtime_error("the guest was not ready within 10 minutes");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    guest.startSeconds = secondsSince(start);
    return guest;
}

// SIGTERM, the guest's graceful stop; its length. Past the graceful wait it is killed, as a stop
// kills it, and the run fails.
double stopGuest(Guest& guest) {
    const auto start = Clock::now();
    ::kill(guest.pid, SIGTERM);
    int status = 0;
    for (;;) {
        if (::waitpid(guest.pid, &status, WNOHANG) == guest.pid)
            break;
        if (secondsSince(start) > kGracefulWaitSeconds) {
            ::kill(guest.pid, SIGKILL);
            ::waitpid(guest.pid, &status, 0);
            throw std::runtime_error("the guest did not stop within its graceful wait and was killed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the guest did not stop cleanly");
    return secondsSince(start);
}

void writeEdits(const fs::path& tree, int folders, int round) {
    for (int n = 0; n < folders; n += kEditEvery)
        std::ofstream(tree / editPath(n, folders), std::ios::binary) << editBytes(n, round);
}

// Every folder is on the disk, and every file written comes back from it with its bytes, read
// from the disk's blocks where its index puts them.
void checkDisk(const fs::path& disk, int folders, int round) {
    if (const auto unstored = platform::guestDiskUnstoredSentence(disk))
        throw std::runtime_error(*unstored);
    const auto index = platform::GuestDiskStore(disk).currentIndex();
    for (int n = 0; n < folders; ++n) {
        const auto entry = index.find(folderPath(n, folders));
        if (entry == index.end() || entry->second.type != platform::GuestDiskEntry::Type::folder)
            throw std::runtime_error("the folder " + folderPath(n, folders) + " is not on the disk");
    }
    const platform::UniqueFd image(::open(disk.c_str(), O_RDONLY | O_CLOEXEC));
    for (int n = 0; n < folders; n += kEditEvery) {
        const auto entry = index.find(editPath(n, folders));
        std::string bytes;
        if (entry != index.end() && entry->second.type == platform::GuestDiskEntry::Type::file) {
            for (const auto& extent : entry->second.extents) {
                std::string part(extent.length, '\0');
                if (!extent.hole() &&
                    ::pread(image.get(), part.data(), part.size(), off_t(extent.offset)) != ssize_t(part.size()))
                    throw std::runtime_error("the disk cannot be read");
                bytes += part;
            }
            bytes.resize(std::min<std::size_t>(bytes.size(), entry->second.size));
        }
        if (bytes != editBytes(n, round))
            throw std::runtime_error(editPath(n, folders) + " did not reach the disk as written");
    }
}

double findSeconds(const fs::path& tree) {
    const auto start = Clock::now();
    if (std::system(("find '" + tree.string() + "' -printf ''").c_str()) != 0)
        throw std::runtime_error("find failed");
    return secondsSince(start);
}

void run(const fs::path& top, int folders, int seconds, long spare) {
    const fs::path disk = top / "disk.img";
    std::ofstream(disk, std::ios::binary) << std::string(4096, 'p');
    fs::resize_file(disk, std::uint64_t(16) << 30);
    const fs::path tree = platform::GuestDiskStore::workingFolder(disk);
    for (int n = 0; n < folders; ++n)
        fs::create_directories(tree / folderPath(n, folders));
    {
        platform::GuestDiskStore store(disk);
        store.commit(tree);
        store.checkOut(tree);
    }
    const Holder holder = holdWatches(tree, spare);
    std::printf("%d folders; the holder (pid %d) takes %ld of this user's watches, %ld left (limit %s)\n",
                folders, int(holder.pid), holder.held, spare,
                [] {
                    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
                    std::string limit;
                    in >> limit;
                    return limit;
                }()
                    .c_str());
    // Warm, as the guest's folders mostly are: the anchor is the better of two.
    findSeconds(tree);
    const double find = findSeconds(tree);
    std::printf("find -printf '' of the tree (anchor): %.2f s\n= realLimit.find_s %.3f\n", find, find);

    double worstStart = 0;
    for (int round = 1; round <= 2; ++round) {
        Guest guest = startGuest(disk);
        worstStart = std::max(worstStart, guest.startSeconds / find);
        std::printf("start %d: %.2f s, %.2fx find; resident %.1f MiB when ready\n= realLimit.start%d_s %.3f\n",
                    round, guest.startSeconds, guest.startSeconds / find, residentMiBOf(guest.pid), round,
                    guest.startSeconds);
        if (round == 1) {
            // The write-back of what the disk lacks of the kept copy (a look at every entry) runs
            // once the guest is ready: the idle span starts after it, once the guest has spent
            // less than half a core over a second (ten minutes at most).
            const auto settling = Clock::now();
            for (double before = cpuSecondsOf(guest.pid); secondsSince(settling) < 600;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const double now = cpuSecondsOf(guest.pid);
                if (now - before < 0.5)
                    break;
                before = now;
            }
            std::printf("  the start's write-back settled %.1f s after the guest was ready\n",
                        secondsSince(settling));
            const double memoryBefore = residentMiBOf(guest.pid);
            const double cpuBefore = cpuSecondsOf(guest.pid);
            const auto idleStart = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double share = 100 * (cpuSecondsOf(guest.pid) - cpuBefore) / secondsSince(idleStart);
            const double memoryAfter = residentMiBOf(guest.pid);
            std::printf("idle guest: %.2f %% of a core over %d s (goal: under %.0f %%)\n"
                        "  resident %.1f MiB, then %.1f MiB (%+.2f MiB)\n"
                        "= realLimit.idle.cpu.percent %.2f\n= realLimit.idle.growth.MiB %.2f\n",
                        share, seconds, kIdleCpuGoalPercent, memoryBefore, memoryAfter,
                        memoryAfter - memoryBefore, share, memoryAfter - memoryBefore);
        }
        writeEdits(tree, folders, round);
        const double stop = stopGuest(guest);
        std::printf("stop %d with %d files just written: %.2f s (graceful wait %.0f s)\n= realLimit.stop%d_s %.3f\n",
                    round, folders / kEditEvery, stop, kGracefulWaitSeconds, round, stop);
        checkDisk(disk, folders, round);
        std::printf("  every folder and file written is on the disk with its bytes\n");
    }
    std::printf("= realLimit.start.overFind %.3f\n", worstStart);
    ::kill(holder.pid, SIGTERM);
    ::waitpid(holder.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Each figure as it comes, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int folders = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const long spare = argc > 3 ? std::atol(argv[3]) : 3000;
    char pattern[] = "/tmp/watch-limit-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::fprintf(stderr, "GuestWatchLimitBench: cannot make a folder in /tmp\n");
        return 1;
    }
    const fs::path top = pattern;
    const bool asRoot = ::geteuid() == 0;
    if (asRoot && ::chown(top.c_str(), kNobody, kNobody) != 0) {
        std::fprintf(stderr, "GuestWatchLimitBench: cannot hand %s to nobody\n", top.c_str());
        return 1;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 0;
        try {
            if (asRoot && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                           ::setresuid(kNobody, kNobody, kNobody) != 0))
                throw std::runtime_error("cannot become the user nobody");
            if (asRoot) {
                // Root's runtime folder is not nobody's.
                ::unsetenv("XDG_RUNTIME_DIR");
                ::setenv("HOME", top.c_str(), 1);
            }
            run(top, folders, seconds, spare);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "GuestWatchLimitBench: %s\n", error.what());
            code = 1;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ignored;
    fs::remove_all(top, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
