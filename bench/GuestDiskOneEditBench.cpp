// Measures the stop's write-back of one edited file among many: a working copy of FILES small
// files (1,000,000 by default, a thousand to a folder, each with bytes of its own) committed whole
// into a 16 GiB sparse disk, then ROUNDS rounds (5 by default) that each edit one file, spread over
// the tree, and commit as the guest's writer does at a stop (the one path its watcher told, on the
// store that has the disk's state loaded): the median and the longest (goal: within 2 s), and the
// bytes each wrote, beside the same write-back over a disk of 1,000 files, the anchor. Afterwards a
// store that reads the disk afresh must list every file and folder, and every edited file and every
// 997th other are read back from the disk through their extents and compared byte for byte with the
// working copy. Lines "= key value" are the figures bench/run-all collects. Exits with 1 when a
// byte or an entry differs.
// Usage: GuestDiskOneEditBench [FILES] [ROUNDS] [FOLDER] (made in $TMPDIR, which must be
// disk-backed: a million files take about 8 GiB). Given FOLDER, a new one, the big disk and its
// working copy are made there and kept; given it again, they are taken as they are (a disk an
// earlier build wrote is written anew by its first commit, which is not timed), for measuring and
// profiling the rounds alone.
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelko::platform::GuestDiskEntry;
using pelko::platform::GuestDiskStore;

namespace {

constexpr double goalSeconds = 2;
constexpr int anchorFiles = 1000;
constexpr int filesPerFolder = 1000;
constexpr int sampleEvery = 997;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes this process handed to write calls so far, the disk's and its records' alike.
long long bytesWritten() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string pathOf(int n) {
    return "files/" + std::to_string(n / filesPerFolder) + "/file" + std::to_string(n);
}

struct Tree {
    fs::path disk;
    fs::path root;
    int files = 0;
};

// Made, or taken as an earlier run left it when the folder holds one.
Tree makeTree(const fs::path& folder, int files) {
    Tree tree{folder / "disk.img", folder / "files", files};
    if (fs::exists(tree.disk))
        return tree;
    fs::create_directories(tree.root);
    std::ofstream(tree.disk).close();
    fs::resize_file(tree.disk, std::uintmax_t(16) << 30);
    for (int n = 0; n < files; ++n) {
        if (n % filesPerFolder == 0)
            fs::create_directories((tree.root / pathOf(n)).parent_path());
        std::ofstream(tree.root / pathOf(n), std::ios::binary) << "the file " << n << " as first written\n";
    }
    const auto start = Clock::now();
    GuestDiskStore(tree.disk).commit(tree.root);
    std::printf("%d files made and committed whole: %.1f s\n", files, secondsSince(start));
    return tree;
}

struct Rounds {
    double median = 0;
    double longest = 0;
    long long bytes = 0;  // the median round's
    std::set<std::string> edited;
};

// One store for all rounds, as the guest's writer keeps one: its first commit, of one edit too,
// loads the disk's state (the start's work) and writes anew a disk an earlier build wrote; it is
// not timed.
Rounds editRounds(const Tree& tree, int rounds) {
    GuestDiskStore store(tree.disk);
    std::vector<std::pair<double, long long>> taken;
    Rounds result;
    for (int round = -1; round < rounds; ++round) {
        // Spread over the tree: the first, the last and places between; the first commit's in the
        // middle.
        const int n = round < 0 ? tree.files / 2
                                : int((long long)(tree.files - 1) * round / std::max(1, rounds - 1));
        const std::string path = pathOf(n);
        std::ofstream(tree.root / path, std::ios::binary | std::ios::trunc)
            << "edited in round " << round << " of run " << ::getpid() << "\n";
        result.edited.insert(path);
        const long long before = bytesWritten();
        const auto commitStart = Clock::now();
        store.commit(tree.root, {path});
        if (round < 0)
            std::printf("  the first commit over %d files, which loads the disk's state: %.2f s\n", tree.files,
                        secondsSince(commitStart));
        else
            taken.emplace_back(secondsSince(commitStart), bytesWritten() - before);
    }
    std::sort(taken.begin(), taken.end());
    result.median = taken[taken.size() / 2].first;
    result.bytes = taken[taken.size() / 2].second;
    result.longest = taken.back().first;
    return result;
}

// What differs between the working copy and what a fresh read of the disk holds; printed.
int differences(const Tree& tree, const std::set<std::string>& edited) {
    const auto index = GuestDiskStore(tree.disk).currentIndex();
    int differ = 0;
    const std::size_t folders = std::size_t((tree.files + filesPerFolder - 1) / filesPerFolder) + 1;
    if (index.size() != std::size_t(tree.files) + folders) {
        std::printf("  the disk lists %zu entries of %zu\n", index.size(), std::size_t(tree.files) + folders);
        ++differ;
    }
    std::set<std::string> checked = edited;
    for (int n = 0; n < tree.files; n += sampleEvery)
        checked.insert(pathOf(n));
    const int fd = ::open(tree.disk.c_str(), O_RDONLY | O_CLOEXEC);
    for (const std::string& path : checked) {
        const auto entry = index.find(path);
        std::string bytes;
        if (entry != index.end() && entry->second.type == GuestDiskEntry::Type::file)
            for (const auto& extent : entry->second.extents) {
                std::string part(extent.length, extent.hole() ? '\0' : 'x');
                if (!extent.hole() && ::pread(fd, part.data(), part.size(), off_t(extent.offset)) !=
                                          ssize_t(part.size()))
                    part = "unreadable";
                bytes += part;
            }
        if ((entry == index.end() || bytes != contentsOf(tree.root / path)) && ++differ <= 5)
            std::printf("  not on the disk as the working copy holds it: %s\n", path.c_str());
    }
    ::close(fd);
    std::printf("  %zu files read back from the disk and compared\n", checked.size());
    const auto unstored = pelko::platform::readGuestDiskUnstored(tree.disk);
    if (!unstored || !unstored->empty()) {
        std::printf("  the disk left something out\n");
        ++differ;
    }
    return differ;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = std::max(1, argc > 1 ? std::atoi(argv[1]) : 1000000);
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    const bool kept = argc > 3;
    const fs::path top = kept ? fs::path(argv[3])
                              : fs::temp_directory_path() / ("one-edit-bench-" + std::to_string(::getpid()));
    fs::create_directories(top);
    const Tree anchor = makeTree(top / "anchor", anchorFiles);
    const Tree big = makeTree(top / "big", files);
    const Rounds small = editRounds(anchor, rounds);
    const Rounds large = editRounds(big, rounds);
    std::printf(
        "one edited file among %d files, the stop's write-back: median %.1f ms, longest %.1f ms of %d "
        "(goal: within %.0f s), %.1f KiB written\n"
        "= oneEdit.stop_s %.3f\n= oneEdit.longest_s %.3f\n= oneEdit.written_KiB %.1f\n",
        files, large.median * 1e3, large.longest * 1e3, rounds, goalSeconds, double(large.bytes) / 1024,
        large.median, large.longest, double(large.bytes) / 1024);
    std::printf(
        "the same among %d files: median %.1f ms, %.1f KiB written\n= oneEdit.anchor_ms %.1f\n"
        "= oneEdit.anchor_written_KiB %.1f\n",
        anchorFiles, small.median * 1e3, double(small.bytes) / 1024, small.median * 1e3,
        double(small.bytes) / 1024);
    int differ = differences(anchor, small.edited);
    differ += differences(big, large.edited);
    if (!kept)
        fs::remove_all(top);
    if (differ != 0) {
        std::printf("%d differences\n", differ);
        return 1;
    }
    return 0;
}
