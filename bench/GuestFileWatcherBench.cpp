// Measures the guest's file watcher on a tree of many folders (16,000 by default): its start (a
// watch on every folder), a batch of mode changes on a tenth of them (each a folder's watch looked
// up by its path), and a folder holding half of them moved aside and back (their watches forgotten
// and added again), each collected in one batch. Checks that every change is told. Lines
// "= key value" are the figures bench/run-all collects. Exits with 1 when a change goes untold.
// Usage: GuestFileWatcherBench [FOLDERS]
#include "peers/guest/GuestFileWatcher.h"
#include "platform/files/OpenFolder.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : 16000;
    const int perGroup = 100;
    const fs::path top = fs::temp_directory_path() / ("watcher-bench-" + std::to_string(::getpid()));
    const fs::path root = top / "copy";
    for (int n = 0; n < folders; ++n)
        fs::create_directories(root / ("g" + std::to_string(n / perGroup % 2)) /
                               ("h" + std::to_string(n / perGroup)) / ("f" + std::to_string(n)));
    const auto folder = pelko::platform::OpenFolder::open(root);
    if (!folder)
        return 1;
    int failures = 0;

    auto start = Clock::now();
    pelko::guest::GuestFileWatcher watcher(*folder);
    std::printf("start, a watch on %d folders: %.1f ms\n= start_ms %.1f\n", folders, millisecondsSince(start),
                millisecondsSince(start));

    std::set<std::string> expected;
    for (int n = 0; n < folders; n += 10) {
        const std::string path = "g" + std::to_string(n / perGroup % 2) + "/h" + std::to_string(n / perGroup) +
                                 "/f" + std::to_string(n);
        ::chmod((root / path).c_str(), 0750);
        expected.insert(path);
    }
    std::set<std::string> changed;
    start = Clock::now();
    watcher.collect(changed);
    const double modes = millisecondsSince(start);
    std::printf("a batch of %zu mode changes: %.1f ms\n= mode_batch_ms %.1f\n", expected.size(), modes, modes);
    for (const std::string& path : expected)
        failures += changed.count(path) == 0;

    fs::rename(root / "g1", top / "aside");
    fs::rename(top / "aside", root / "g1");
    changed.clear();
    start = Clock::now();
    watcher.collect(changed);
    const double moved = millisecondsSince(start);
    std::printf("half the folders moved aside and back: %.1f ms\n= move_batch_ms %.1f\n", moved, moved);
    failures += changed.count("g1") == 0;

    fs::remove_all(top);
    if (failures != 0 || !watcher.complete()) {
        std::printf("%d changes went untold\n", failures);
        return 1;
    }
    return 0;
}
