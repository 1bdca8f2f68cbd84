// Measures a write-back of one file beside a record of many entries the disk left out. Two disks,
// each with the same FILES files (1,000 by default): one whose working copy also holds LEFT-OUT
// FIFOs (100,000 by default, the most a record names, in folders of a thousand), which a disk never
// holds and its record (".disk.img.unstored") names, and one without them, the anchor. Each takes
// ROUNDS write-backs of one edited file (20 by default) as the guest's writer commits them (the
// one path the watcher told), timed alone; the goal is a median within 2x the anchor's. Afterwards
// every file is restored from each disk and compared byte for byte with what was written, and the
// record must name every FIFO and nothing else. Lines "= key value" are the figures bench/run-all
// collects. Exits with 1 when a byte or an entry of the record differs.
// Usage: GuestDiskLeftOutBench [LEFT-OUT] [FILES] [ROUNDS] (made in $TMPDIR).
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelko::platform::GuestDiskStore;

namespace {

constexpr double goalTimes = 2;

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Disk {
    fs::path disk;
    fs::path root;
    // Each file's path in the working copy and what was last written to it.
    std::map<std::string, std::string> files;
};

Disk makeDisk(const fs::path& top, const std::string& name, int files, int leftOut) {
    Disk made{top / (name + ".img"), top / name, {}};
    std::ofstream(made.disk).close();
    fs::resize_file(made.disk, std::uintmax_t(4) << 30);
    for (int n = 0; n < files; ++n) {
        const std::string path = "files/" + std::to_string(n / 1000) + "/file" + std::to_string(n);
        fs::create_directories((made.root / path).parent_path());
        made.files[path] = "the file " + path + " as first written\n";
        std::ofstream(made.root / path, std::ios::binary) << made.files[path];
    }
    for (int n = 0; n < leftOut; ++n) {
        const fs::path fifo = made.root / "fifos" / std::to_string(n / 1000) / std::to_string(n);
        fs::create_directories(fifo.parent_path());
        if (::mkfifo(fifo.c_str(), 0644) != 0) {
            std::perror("mkfifo");
            std::exit(1);
        }
    }
    GuestDiskStore(made.disk).commit(made.root);
    return made;
}

// The median of ROUNDS one-file write-backs, each of the one file the round edited.
double oneFileWriteBacks(Disk& disk, int rounds) {
    GuestDiskStore store(disk.disk);
    store.commit(disk.root, {});
    std::vector<double> seconds;
    for (int round = 0; round < rounds; ++round) {
        const std::string path = "files/0/file" + std::to_string(round % 10);
        disk.files[path] = "edited in round " + std::to_string(round) + "\n";
        std::ofstream(disk.root / path, std::ios::binary) << disk.files[path];
        const auto start = Clock::now();
        store.commit(disk.root, {path});
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

// What differs between what was written and what the disk gives back, and its record; printed.
int differences(const Disk& disk, const fs::path& restored, int leftOut) {
    GuestDiskStore(disk.disk).restore(restored);
    int differ = 0;
    for (const auto& [path, contents] : disk.files)
        if (contentsOf(restored / path) != contents && ++differ <= 5)
            std::printf("  not on the disk as written: %s\n", path.c_str());
    const auto recorded = pelko::platform::readGuestDiskUnstored(disk.disk);
    if (!recorded) {
        std::printf("  the record cannot be read\n");
        return differ + 1;
    }
    int named = 0;
    for (const auto& entry : *recorded) {
        const bool fifo = entry.path.starts_with("fifos/") &&
                          entry.reason == pelko::platform::GuestDiskUnstoredReason::notStorable;
        named += fifo;
        if (!fifo && ++differ <= 5)
            std::printf("  the record names what the disk holds: %s\n", entry.path.c_str());
    }
    if (named != leftOut) {
        std::printf("  the record names %d FIFOs of %d\n", named, leftOut);
        ++differ;
    }
    return differ;
}

}  // namespace

int main(int argc, char** argv) {
    const int leftOut = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 20);
    const fs::path top = fs::temp_directory_path() / ("left-out-bench-" + std::to_string(::getpid()));
    fs::create_directories(top);
    Disk anchor = makeDisk(top, "anchor", files, 0);
    Disk crowded = makeDisk(top, "crowded", files, leftOut);
    const double alone = oneFileWriteBacks(anchor, rounds);
    const double beside = oneFileWriteBacks(crowded, rounds);
    std::printf(
        "a one-file write-back beside %d files: %.1f ms (median of %d)\n= leftout.anchor_ms %.1f\n"
        "the same beside %d entries the record names: %.1f ms, %.2fx (goal: within %.0fx)\n"
        "= leftout.beside_ms %.1f\n= leftout.times %.2f\n",
        files, alone * 1e3, rounds, alone * 1e3, leftOut, beside * 1e3, beside / alone, goalTimes,
        beside * 1e3, beside / alone);
    int differ = differences(anchor, top / "anchor-restored", 0);
    differ += differences(crowded, top / "crowded-restored", leftOut);
    fs::remove_all(top);
    if (differ != 0) {
        std::printf("%d differences\n", differ);
        return 1;
    }
    return 0;
}
