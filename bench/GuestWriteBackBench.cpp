// Measures the guest's write-back where the watcher cannot keep up on its own. First a tree of many
// folders (200,000 by default) past the host's limit on watches (a twenty-fifth of its folders left
// without one, the limit brought about through the watcher's seam): the start (with the progress
// steps it tells), the CPU of the idle writer as a share of one core over SECONDS (60 by default)
// beside the 10 % it must stay under, its resident memory over that span, and a stop's last
// write-back (a file in each of 2,000 folders, some of them unwatched) beside the stop's graceful
// wait (30 s). Then a tree of MOVED folders (30,000 by default) moved into the working copy while
// one of its folders moves back and forth a hundred times, a file written after them, and the
// stop's write-back: its time beside the graceful wait and the CPU spent since the move. Every
// folder and file written must be on the disk at the end, each file at its length. Lines
// "= key value" are the figures bench/run-all collects. Exits with 1 when something is missing.
// Usage: GuestWriteBackBench [FOLDERS] [SECONDS] [MOVED]
#include "peers/guest/GuestDiskWriter.h"
#include "platform/guestdisk/GuestDiskStore.h"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelko::guest::GuestDiskWriter;

namespace {

constexpr double gracefulWaitSeconds = 30;
constexpr double idleCpuAnchorPercent = 10;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double residentMiB() {
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

fs::path makeDisk(const fs::path& top, const std::string& name) {
    const fs::path disk = top / name;
    std::ofstream(disk).close();
    fs::resize_file(disk, std::uintmax_t(16) << 30);
    return disk;
}

// Each path with the size the disk must hold it at (-1: a folder); what the disk lacks is printed.
int missing(const fs::path& disk, const std::vector<std::pair<std::string, long long>>& expected) {
    const auto index = pelko::platform::GuestDiskStore(disk).currentIndex();
    int absent = 0;
    for (const auto& [path, size] : expected) {
        const auto entry = index.find(path);
        const bool held = entry != index.end() &&
                          (size < 0 ? entry->second.type == pelko::platform::GuestDiskEntry::Type::folder
                                    : entry->second.size == std::uint64_t(size));
        if (!held && ++absent <= 5)
            std::printf("  not on the disk as written: %s\n", path.c_str());
    }
    return absent;
}

int pastTheWatchLimit(const fs::path& top, int folders, int seconds) {
    const fs::path disk = makeDisk(top, "limit.img");
    const fs::path root = top / "limit";
    std::vector<std::pair<std::string, long long>> expected;
    {
        GuestDiskWriter writer(disk, root);
        for (int n = 0; n < folders; ++n) {
            const std::string path =
                "g" + std::to_string(n / 2000) + "/h" + std::to_string(n / 100) + "/f" + std::to_string(n);
            fs::create_directories(root / path);
            expected.emplace_back(path, -1);
        }
        writer.flush();
    }
    const int limit = folders - folders / 25;
    int watches = 0;
    long steps = 0;
    auto start = Clock::now();
    GuestDiskWriter writer(
        disk, root, [&] { ++steps; }, std::nullopt,
        [&](int inotify, const std::string& path, std::uint32_t events) {
            if (++watches > limit) {
                errno = ENOSPC;
                return -1;
            }
            return ::inotify_add_watch(inotify, path.c_str(), events);
        });
    const double started = secondsSince(start);
    std::printf(
        "start over %d folders, %d of them watched: %.2f s, %ld progress steps\n= limit.start_s %.2f\n",
        folders, limit, started, steps, started);
    writer.start({});

    // The first tenth of the span lets the first walks of the unwatched part settle in memory.
    std::this_thread::sleep_for(std::chrono::seconds(seconds) / 10);
    const double memoryBefore = residentMiB();
    const double cpuBefore = cpuSeconds();
    start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double share = 100 * (cpuSeconds() - cpuBefore) / secondsSince(start);
    const double growth = residentMiB() - memoryBefore;
    std::printf(
        "idle writer past the watch limit: %.2f %% of a core over %d s (anchor: under %.0f %%)\n"
        "= limit.idle.cpu.percent %.2f\n",
        share, seconds, idleCpuAnchorPercent, share);
    std::printf(
        "  its resident memory: %.1f MiB, grown by %.2f MiB while idle\n= limit.idle.growth.MiB %.2f\n",
        memoryBefore, growth, growth);

    for (int n = 0; n < folders; n += 100) {
        const std::string path =
            "g" + std::to_string(n / 2000) + "/h" + std::to_string(n / 100) + "/late.txt";
        std::ofstream(root / path) << path;
        expected.emplace_back(path, (long long)path.size());
    }
    start = Clock::now();
    writer.flush();
    const double stop = secondsSince(start);
    std::printf(
        "the stop's write-back, a file in %d folders: %.2f s (graceful wait: %.0f s)\n= limit.stop_s %.2f\n",
        folders / 100, stop, gracefulWaitSeconds, stop);
    return missing(disk, expected);
}

int movedTree(const fs::path& top, int folders) {
    const fs::path disk = makeDisk(top, "moved.img");
    const fs::path root = top / "moved";
    const fs::path outside = top / "outside";
    std::vector<std::pair<std::string, long long>> expected;
    for (int n = 0; n < folders; ++n) {
        const std::string path = "tree/x" + std::to_string(n / 100) + "/y" + std::to_string(n);
        fs::create_directories(top / "outside" / path);
        expected.emplace_back(path, -1);
    }
    GuestDiskWriter writer(disk, root);
    writer.start({});
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    fs::rename(outside / "tree", root / "tree");
    for (int n = 0; n < 100; ++n) {
        fs::rename(root / "tree" / "x0", root / "tree" / "x1" / "x0");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::rename(root / "tree" / "x1" / "x0", root / "tree" / "x0");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(root / "after.txt") << "written after the moves";
    expected.emplace_back("after.txt", 23);
    const auto stopStart = Clock::now();
    writer.flush();
    const double stop = secondsSince(stopStart);
    const double total = secondsSince(start);
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf(
        "%d folders moved in, one moved back and forth 100 times: the stop's write-back %.2f s "
        "(graceful wait: %.0f s), %.2f s from the move, %.2f s of CPU\n"
        "= moved.stop_s %.2f\n= moved.cpu_s %.2f\n",
        folders, stop, gracefulWaitSeconds, total, cpu, stop, cpu);
    return missing(disk, expected);
}

}  // namespace

int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int moved = argc > 3 ? std::atoi(argv[3]) : 30000;
    const fs::path top = fs::temp_directory_path() / ("write-back-bench-" + std::to_string(::getpid()));
    fs::create_directories(top);
    int absent = pastTheWatchLimit(top, folders, seconds);
    absent += movedTree(top, moved);
    fs::remove_all(top);
    if (absent != 0) {
        std::printf("%d paths missing from the disk\n", absent);
        return 1;
    }
    return 0;
}
