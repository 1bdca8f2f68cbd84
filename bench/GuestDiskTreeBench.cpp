// Measures the guest's disk with a tree of a million files and folders (by default): a full commit
// of the tree into a 64 GiB sparse "disk.img", a start over the kept working copy and a start into
// an empty folder, each in a child process of its own for its time and peak resident memory (which
// must stay under 512 MiB), beside `cp -a` of the same tree, the anchor. Then the real guest
// (`pelkovm-guest`, told a machine of 4 GiB) starts over the kept working copy as a machine starts
// it, three times: killed once ready, as a crash ends it; started again, which looks at each entry
// of the kept copy once it is ready, and stopped at once, the stop waiting for that look; started
// again after that clean stop and a file put into the working copy meanwhile, which is as quick to
// ready and looks at each entry in the background after, and stopped at once, the stop waiting for
// that look (its cost). Each start is timed until the guest is ready beside `find -printf ''` of
// the same tree (which lists every folder and looks at no file, as the guest's watches need; goal:
// the start after a clean stop within 1x), with its peak resident memory, and each stop with the
// peak over the whole run (goals: the whole run under 256 MiB for a million files, the stop within
// the graceful wait). The file put in while stopped must be on the disk after that stop. Every file
// that went in is read back from the empty working copy and compared with what was written, the
// disk must have left nothing out, and after the guests' runs it must still list every file with
// the digest of what went in. Lines "= key value" are the figures bench/run-all collects. Exits
// with 1 when a byte differs, a step fails or takes 512 MiB or more.
// The tree is read from and written to the page cache, as the guest's files mostly are.
// Usage: GuestDiskTreeBench [ENTRIES] [FOLDER] (the folder is made in $TMPDIR, which must be
// disk-backed). Given FOLDER, a new one, everything is made there and kept; given it again, once it
// holds what a run made, only `find` and the real guest's starts over the kept copy run again, for
// measuring and profiling those steps alone.
#include "bench/SimulatedGuest.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/virt/VirtError.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace pelko;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kEntriesPerFolder = 1000;
constexpr long kPeakLimitKiB = 512 * 1024;
struct Run {
    double seconds = 0;
    long peakKiB = 0;
};

// Runs the step in a child process: its time and its own peak resident memory.
Run inChild(const std::function<void()>& step) {
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("cannot fork");
    if (child == 0) {
        try {
            step();
            std::fflush(stdout);
            ::_exit(0);
        } catch (const platform::VirtError& error) {
            std::fprintf(stderr, "%s\n", error.message().c_str());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        ::_exit(1);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a step failed");
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

constexpr std::uint64_t kGuestMemory = std::uint64_t(4) << 30;

// The peak resident memory of a process so far, from its status.
long peakKiBOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
}

// The real guest's start and its stop right after.
struct GuestRun {
    Run start;
    // From SIGTERM to its end, with its peak over the whole run: after a guest cut short, the
    // write-back of what the disk lacked of the kept working copy, which the guest makes once it is
    // ready; after a clean stop, none.
    Run stop;
};

// How the guest is ended once ready.
enum class End { stop, kill };

// The real guest started over the disk's working copy, as a machine starts it, until its control
// socket accepts: its time and its peak memory until then. Then stopped (SIGTERM) at once, or
// killed as a crash would end it.
GuestRun guestStart(const fs::path& disk, End end) {
    const auto folder = platform::RuntimeFolder::claim();
    const auto start = Clock::now();
    const pid_t guest = bench::spawnSimulatedGuest(*folder, platform::GuestDiskStore::workingFolder(disk),
                                                   disk, std::nullopt, kGuestMemory);
    Run run;
    while (!platform::guestSocketAccepts(folder->path() / "control.sock")) {
        int status = 0;
        if (::waitpid(guest, &status, WNOHANG) == guest)
            throw std::runtime_error("the guest ended before it was ready");
        if (Clock::now() - start > std::chrono::minutes(10)) {
            ::kill(guest, SIGKILL);
            ::waitpid(guest, nullptr, 0);
            throw std::runtime_error("the guest was not ready within 10 minutes");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peakKiB = peakKiBOf(guest);
    const auto stopping = Clock::now();
    ::kill(guest, end == End::stop ? SIGTERM : SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(guest, &status, 0, &usage);
    if (end == End::stop && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        throw std::runtime_error("the guest did not stop cleanly");
    return {run, {std::chrono::duration<double>(Clock::now() - stopping).count(), usage.ru_maxrss}};
}

// The bytes of file `file` of folder `folder`: a few dozen, every one different.
std::string contentsOf(std::size_t folder, std::size_t file) {
    return "folder " + std::to_string(folder) + " file " + std::to_string(file) + "\n" +
           std::string(file % 37, char('a' + folder % 26));
}

std::string folderName(std::size_t folder) {
    return "d" + std::to_string(100000 + folder);
}

std::string fileName(std::size_t file) {
    return "f" + std::to_string(10000 + file) + ".txt";
}

// Folders of kEntriesPerFolder - 1 files each: `entries` files and folders in all.
void makeTree(const fs::path& root, std::size_t folders) {
    fs::create_directories(root);
    for (std::size_t folder = 0; folder < folders; ++folder) {
        const fs::path here = root / folderName(folder);
        fs::create_directory(here);
        for (std::size_t file = 0; file + 1 < kEntriesPerFolder; ++file)
            std::ofstream(here / fileName(file), std::ios::binary) << contentsOf(folder, file);
    }
}

// Every file holds what went in, and nothing else is there. The number of entries found.
std::size_t checkTree(const fs::path& root, std::size_t folders) {
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        ++entries;
    for (std::size_t folder = 0; folder < folders; ++folder)
        for (std::size_t file = 0; file + 1 < kEntriesPerFolder; ++file) {
            const fs::path path = root / folderName(folder) / fileName(file);
            std::ifstream in(path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            if (bytes.str() != contentsOf(folder, file))
                throw std::runtime_error(path.string() + " came back changed");
        }
    return entries;
}

void print(const char* step, const Run& run, double anchor) {
    std::printf("%-38s %9.2f s %8.2fx cp -a %9.1f MiB peak\n", step, run.seconds, run.seconds / anchor,
                double(run.peakKiB) / 1024);
    std::fflush(stdout);
}

// `find` of the working copy beside the real guest's starts over it, which keep it: one after a
// guest was killed once ready, which looks at each entry of the kept copy once it is ready and whose
// stop waits for that look, then one after that guest's clean stop and a file put into the working
// copy meanwhile, which looks at each entry in the background once it is ready, its stop waiting for
// that look too.
void timeGuestStart(const fs::path& disk, std::size_t entries) {
    const fs::path tree = platform::GuestDiskStore::workingFolder(disk);
    const Run find = inChild([&] {
        if (std::system(("find '" + tree.string() + "' -printf ''").c_str()) != 0)
            throw std::runtime_error("find failed");
    });
    std::printf("%-38s %9.2f s\n", "find -printf '' of the tree (anchor)", find.seconds);
    const auto show = [&](const char* step, const Run& run, const char* peak) {
        std::printf("%-38s %9.2f s %8.2fx find  %9.1f MiB peak%s\n", step, run.seconds,
                    run.seconds / find.seconds, double(run.peakKiB) / 1024, peak);
    };
    guestStart(disk, End::kill);
    const auto [afterKill, stopAfterKill] = guestStart(disk, End::stop);
    show("real guest's start after a kill", afterKill, "");
    show("  its stop at once (with write-back)", stopAfterKill, " of the whole run");
    const std::string putIn = "put into the working copy while the machine was stopped\n";
    std::ofstream(tree / "added-while-stopped.txt", std::ios::binary | std::ios::trunc) << putIn;
    const auto [guest, stop] = guestStart(disk, End::stop);
    show("real guest's start after a clean stop", guest, "");
    show("  its stop at once (with the look)", stop, " of the whole run");
    std::printf("= guestDisk.tree.find.s %.3f\n", find.seconds);
    std::printf("= guestDisk.tree.guestStartKept.s %.3f\n", guest.seconds);
    std::printf("= guestDisk.tree.guestStartKept.overFind %.3f\n", guest.seconds / find.seconds);
    std::printf("= guestDisk.tree.guestStartKept.peakMiB %.1f\n", double(guest.peakKiB) / 1024);
    std::printf("= guestDisk.tree.guestStopAfterStart.s %.3f\n", stop.seconds);
    std::printf("= guestDisk.tree.guestStopAfterStart.overFind %.3f\n", stop.seconds / find.seconds);
    std::printf("= guestDisk.tree.guestRun.peakMiB %.1f\n",
                double(std::max(stop.peakKiB, stopAfterKill.peakKiB)) / 1024);
    std::printf("= guestDisk.tree.guestStartAfterKill.overFind %.3f\n", afterKill.seconds / find.seconds);
    std::printf("= guestDisk.tree.guestStopAfterKill.s %.3f\n", stopAfterKill.seconds);
    if (const auto unstored = platform::guestDiskUnstoredSentence(disk))
        throw std::runtime_error(*unstored);
    // The disk holds the file put in while the machine was stopped, and the guests changed nothing
    // else of the tree: it lists every file with the digest of what went in.
    const platform::GuestDiskIndex index = platform::GuestDiskStore(disk).currentIndex();
    const auto added = index.find("added-while-stopped.txt");
    if (added == index.end() || added->second.size != putIn.size() ||
        added->second.digest != platform::guestDiskSHA256(putIn.data(), putIn.size()))
        throw std::runtime_error("the file put into the working copy while stopped is not on the disk");
    for (std::size_t folder = 0; folder < entries / kEntriesPerFolder; ++folder)
        for (std::size_t file = 0; file + 1 < kEntriesPerFolder; ++file) {
            const std::string path = folderName(folder) + "/" + fileName(file);
            const std::string bytes = contentsOf(folder, file);
            const auto entry = index.find(path);
            if (entry == index.end() || entry->second.size != bytes.size() ||
                entry->second.digest != platform::guestDiskSHA256(bytes.data(), bytes.size()))
                throw std::runtime_error(path + " is not on the disk as it went in after the guests' runs");
        }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::size_t entries = argc > 1 ? std::stoul(argv[1]) : 1000000;
        const std::size_t folders = std::max<std::size_t>(1, entries / kEntriesPerFolder);
        QTemporaryDir work;
        if (!work.isValid())
            throw std::runtime_error("cannot make a folder in $TMPDIR");
        const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path(work.path().toStdString());
        const fs::path disk = folder / "disk.img";
        if (argc > 2 && fs::exists(disk)) {
            timeGuestStart(disk, folders * kEntriesPerFolder);
            return 0;
        }
        if (argc > 2 && !fs::create_directory(folder))
            throw std::runtime_error(folder.string() + " is there without a disk of an earlier run");
        std::ofstream(disk, std::ios::binary) << std::string(4096, 'p');
        fs::resize_file(disk, std::uint64_t(64) << 30);
        const fs::path tree = platform::GuestDiskStore::workingFolder(disk);
        const auto made = Clock::now();
        makeTree(tree, folders);
        std::printf("folder: %s\n%zu files and folders made in %.1f s\n", folder.c_str(),
                    folders * kEntriesPerFolder, std::chrono::duration<double>(Clock::now() - made).count());

        // Nothing is removed between the steps (a million removals take longer than any step):
        // the copy and the empty start go to folders of their own.
        const Run copy = inChild([&] {
            const std::string command = "cp -a '" + tree.string() + "' '" + (folder / "copy").string() + "'";
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("cp -a failed");
        });
        std::printf("%-38s %9.2f s\n", "cp -a of the tree (anchor)", copy.seconds);
        const Run commit = inChild([&] { platform::GuestDiskStore(disk).commit(tree); });
        print("full commit", commit, copy.seconds);
        const Run kept = inChild([&] { platform::GuestDiskStore(disk).checkOut(tree); });
        print("start over the kept working copy", kept, copy.seconds);
        const fs::path started = folder / "started";
        const Run empty = inChild([&] { platform::GuestDiskStore(disk).checkOut(started); });
        print("start into an empty working copy", empty, copy.seconds);
        if (const auto unstored = platform::guestDiskUnstoredSentence(disk))
            throw std::runtime_error(*unstored);
        const std::size_t found = checkTree(started, folders);
        if (found != folders * kEntriesPerFolder)
            throw std::runtime_error(std::to_string(found) + " entries came back of " +
                                     std::to_string(folders * kEntriesPerFolder));
        std::printf("Every file came back with the bytes that went in.\n");
        // Last: the guest makes folders of its own in the working copy, which its stop stores. The
        // empty start recorded its own copy's stamps, so that copy is the one the disk keeps.
        fs::rename(tree, folder / "before");
        fs::rename(started, tree);
        std::printf("= guestDisk.tree.cp.s %.3f\n", copy.seconds);
        std::printf("= guestDisk.tree.commit.s %.3f\n", commit.seconds);
        std::printf("= guestDisk.tree.commit.overCp %.3f\n", commit.seconds / copy.seconds);
        std::printf("= guestDisk.tree.commit.peakMiB %.1f\n", double(commit.peakKiB) / 1024);
        std::printf("= guestDisk.tree.startKept.s %.3f\n", kept.seconds);
        std::printf("= guestDisk.tree.startKept.peakMiB %.1f\n", double(kept.peakKiB) / 1024);
        std::printf("= guestDisk.tree.startEmpty.s %.3f\n", empty.seconds);
        std::printf("= guestDisk.tree.startEmpty.overCp %.3f\n", empty.seconds / copy.seconds);
        std::printf("= guestDisk.tree.startEmpty.peakMiB %.1f\n", double(empty.peakKiB) / 1024);
        timeGuestStart(disk, folders * kEntriesPerFolder);
        for (const Run& run : {commit, kept, empty})
            if (run.peakKiB >= kPeakLimitKiB)
                throw std::runtime_error("a step took 512 MiB or more");
        // Told before the temporary folder goes, which takes a while.
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "GuestDiskTreeBench: %s\n", error.what());
        return 1;
    }
}
