// Times snapshot create, snapshot revert and clone of a bundle whose "disk.img" is 64 GiB sparse
// with 1 GiB of data, against `cp --reflink=auto --sparse=always` of the same file in the same
// run, and against the same `cp` followed by a flush of its copy to disk, as a snapshot flushes
// its own before it is listed. A revert also replaces the disk it had, which frees that disk's
// blocks, so it is held beside `cp`, flush and `mv` of the copy over a disk laid out alike, then a
// flush of the folder: the same steps by hand. It prints the blocks each copy allocates. Every copy is
// compared byte for byte with what it copied; the bench exits with 1 when one differs. Lines "= key value"
// are the figures bench/run-all collects. Usage: BundleCopyBench [FOLDER] [ROUNDS]; the work happens in a
// temporary folder inside FOLDER (default /tmp), which decides the file system.
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMError.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pelko::kit;

namespace {

constexpr std::uint64_t diskSize = 64ULL << 30;
constexpr std::uint64_t dataSize = 1ULL << 30;
constexpr std::uint64_t chunk = 1ULL << 20;

std::uint64_t allocatedBytes(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return std::uint64_t(info.st_blocks) * 512;
}

// 1 GiB of incompressible data in 1 MiB pieces spread evenly over 64 GiB of holes.
fs::path makeBundle(const fs::path& folder) {
    const fs::path bundle = folder / "Bench.PelkoVM";
    fs::create_directories(bundle / "Snapshots");
    const Date now = currentDate();
    const VMStoredConfig config{
        .createdAt = now,
        .modifiedAt = now,
        .cpus = 4,
        .memoryBytes = 8ULL << 30,
        .diskBytes = diskSize,
        .restoreImagePath = "/images/UniversalMac.ipsw",
        .hardwareModelPath = "HardwareModel.bin",
        .machineIdentifierPath = "MachineIdentifier.bin",
        .auxiliaryStoragePath = "AuxiliaryStorage.bin",
        .diskPath = "disk.img",
        .installed = true,
    };
    VMConfigStore(VMFileLayout(bundle)).save(config);
    for (const char* file : {"HardwareModel.bin", "MachineIdentifier.bin"})
        std::ofstream(bundle / file) << file;
    std::ofstream(bundle / "AuxiliaryStorage.bin") << std::string(32 << 20, 'a');

    std::ofstream disk(bundle / "disk.img", std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> piece(chunk / sizeof(std::uint64_t));
    const std::uint64_t pieces = dataSize / chunk;
    for (std::uint64_t index = 0; index < pieces; ++index) {
        for (auto& word : piece)
            word = random();
        disk.seekp(std::streamoff(index * (diskSize / pieces)));
        disk.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(chunk));
    }
    disk.seekp(std::streamoff(diskSize - 1));
    disk.put('\0');
    disk.close();
    ::sync();
    return bundle;
}

// The data regions of a file (SEEK_DATA to SEEK_HOLE), as [start, end) pairs.
std::vector<std::pair<off_t, off_t>> dataRegions(int fd, off_t size) {
    std::vector<std::pair<off_t, off_t>> regions;
    for (off_t at = 0; at < size;) {
        const off_t start = ::lseek(fd, at, SEEK_DATA);
        if (start < 0)
            break;
        const off_t end = ::lseek(fd, start, SEEK_HOLE);
        regions.emplace_back(start, end < 0 ? size : end);
        at = end < 0 ? size : end;
    }
    return regions;
}

// Throws unless both files hold the same bytes. Only where either has data is read: elsewhere both
// are holes, which read as zeros.
void checkSameBytes(const fs::path& copy, const fs::path& original) {
    const int a = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sizeA {
    }, sizeB{};
    const bool opened = a >= 0 && b >= 0 && ::fstat(a, &sizeA) == 0 && ::fstat(b, &sizeB) == 0;
    std::string problem = !opened                          ? "cannot be read"
                          : sizeA.st_size != sizeB.st_size ? "has another size than " + original.string()
                                                           : "";
    if (problem.empty()) {
        auto regions = dataRegions(a, sizeA.st_size);
        const auto more = dataRegions(b, sizeB.st_size);
        regions.insert(regions.end(), more.begin(), more.end());
        std::sort(regions.begin(), regions.end());
        std::vector<char> left(chunk), right(chunk);
        off_t checked = 0;  // everything before this offset compared already
        for (auto [start, end] : regions) {
            for (off_t at = std::max(start, checked); at < end && problem.empty(); at += off_t(chunk)) {
                const auto size = std::size_t(std::min<off_t>(off_t(chunk), end - at));
                if (::pread(a, left.data(), size, at) != ssize_t(size) ||
                    ::pread(b, right.data(), size, at) != ssize_t(size) ||
                    std::memcmp(left.data(), right.data(), size) != 0)
                    problem =
                        "differs from " + original.string() + " in the MiB at byte " + std::to_string(at);
            }
            checked = std::max(checked, end);
        }
    }
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
    if (!problem.empty())
        throw std::runtime_error(copy.string() + " " + problem);
}

double seconds(const std::function<void()>& work) {
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runCopy(const fs::path& from, const fs::path& to) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("cp", "cp", "--reflink=auto", "--sparse=always", from.c_str(), to.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cp failed");
}

void flushToDisk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot flush " + file.string());
    }
    ::close(fd);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
    const fs::path parent = argc > 1 ? argv[1] : "/tmp";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QTemporaryDir work(QString::fromStdString((parent / "pelko-bench-XXXXXX").string()));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", parent.c_str());
        return 1;
    }
    const fs::path folder = work.path().toStdString();
    std::printf("folder: %s\n", folder.c_str());
    const fs::path bundle = makeBundle(folder);
    const VMController controller(folder);
    std::ostringstream quiet;

    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::uint64_t> blocks;
    std::string cloneRefusal;
    for (int round = 0; round < rounds; ++round) {
        times["cp --reflink=auto --sparse=always"].push_back(
            seconds([&] { runCopy(bundle / "disk.img", folder / "cp.img"); }));
        blocks["cp --reflink=auto --sparse=always"] = allocatedBytes(folder / "cp.img");
        checkSameBytes(folder / "cp.img", bundle / "disk.img");
        // A revert ends by deleting the disk it replaced; this is what that costs here.
        times["rm of cp's copy"].push_back(seconds([&] { fs::remove(folder / "cp.img"); }));
        times["cp, then fsync of the copy"].push_back(seconds([&] {
            runCopy(bundle / "disk.img", folder / "cp.img");
            flushToDisk(folder / "cp.img");
        }));
        checkSameBytes(folder / "cp.img", bundle / "disk.img");
        fs::remove(folder / "cp.img");

        runCopy(bundle / "disk.img", folder / "replaced.img");
        times["cp, fsync, mv over a disk"].push_back(seconds([&] {
            runCopy(bundle / "disk.img", folder / "cp.img");
            flushToDisk(folder / "cp.img");
            fs::rename(folder / "cp.img", folder / "replaced.img");
            flushToDisk(folder);
        }));
        checkSameBytes(folder / "replaced.img", bundle / "disk.img");
        fs::remove(folder / "replaced.img");

        times["snapshot create"].push_back(
            seconds([&] { controller.snapshot(bundle, "create", "bench", quiet); }));
        blocks["snapshot create"] = allocatedBytes(bundle / "Snapshots/bench/disk.img");
        checkSameBytes(bundle / "Snapshots/bench/disk.img", bundle / "disk.img");

        times["snapshot revert"].push_back(
            seconds([&] { controller.snapshot(bundle, "revert", "bench", quiet); }));
        blocks["snapshot revert"] = allocatedBytes(bundle / "disk.img");
        checkSameBytes(bundle / "disk.img", bundle / "Snapshots/bench/disk.img");
        controller.snapshot(bundle, "delete", "bench", quiet);

        try {
            times["clone"].push_back(seconds([&] { controller.cloneVM(bundle, "Clone"); }));
            blocks["clone"] = allocatedBytes(folder / "Clone.PelkoVM/disk.img");
            checkSameBytes(folder / "Clone.PelkoVM/disk.img", bundle / "disk.img");
            fs::remove_all(folder / "Clone.PelkoVM");
        } catch (const VMError& refusal) {
            cloneRefusal = refusal.message();
        }
    }

    const double reference = median(times["cp --reflink=auto --sparse=always"]);
    std::printf("disk.img: %.0f GiB logical, %.3f GiB allocated; median of %d rounds\n",
                double(diskSize) / (1 << 30), double(allocatedBytes(bundle / "disk.img")) / (1 << 30),
                rounds);
    std::printf("%-36s %10s %10s %16s\n", "operation", "seconds", "vs cp", "allocated GiB");
    for (const char* operation :
         {"cp --reflink=auto --sparse=always", "rm of cp's copy", "cp, then fsync of the copy",
          "cp, fsync, mv over a disk", "snapshot create", "snapshot revert", "clone"}) {
        if (times[operation].empty()) {
            std::printf("%-36s refused: %s\n", operation, cloneRefusal.c_str());
            continue;
        }
        const double time = median(times[operation]);
        if (blocks.contains(operation))
            std::printf("%-36s %10.3f %9.2fx %16.3f\n", operation, time, time / reference,
                        double(blocks[operation]) / (1 << 30));
        else
            std::printf("%-36s %10.3f %9.2fx\n", operation, time, time / reference);
    }
    std::printf("Every copy held the same bytes as what it copied.\n");
    std::printf("= snapshot.cp.s %.4f\n", reference);
    std::printf("= snapshot.create.overCp %.4f\n", median(times["snapshot create"]) / reference);
    std::printf("= snapshot.revert.overCp %.4f\n", median(times["snapshot revert"]) / reference);
    const double flushed = median(times["cp, then fsync of the copy"]);
    std::printf("= snapshot.cpFsync.s %.4f\n", flushed);
    std::printf("= snapshot.create.overCpFsync %.4f\n", median(times["snapshot create"]) / flushed);
    std::printf("= snapshot.revert.overCpFsync %.4f\n", median(times["snapshot revert"]) / flushed);
    const double replaced = median(times["cp, fsync, mv over a disk"]);
    std::printf("= snapshot.cpFsyncMv.s %.4f\n", replaced);
    std::printf("= snapshot.revert.overCpFsyncMv %.4f\n", median(times["snapshot revert"]) / replaced);
    if (!times["clone"].empty())
        std::printf("= clone.overCp %.4f\n", median(times["clone"]) / reference);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "BundleCopyBench: %s\n", error.what());
    return 1;
}
