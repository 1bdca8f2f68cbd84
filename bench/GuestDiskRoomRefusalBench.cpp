// Measures how soon a start refuses a crafted disk whose index lists more than the host can hold:
// FOLDERS folders (16,000,000 by default, an index of about 270 MB) started in a machine of 4 GiB
// into a working copy on an ext4 volume of 2 GB (a loop device, as root; else the scratch folder's
// own file system, with a warning). The goal: refused within 2 s and 200 MiB of the start's peak
// memory, before any entry is decoded. The anchor: the same index refused for the memory of a
// machine of 2 GiB, which the start counts the index for already. Each start runs in a process of
// its own, its time and peak memory taken by the parent; the refusal's sentence is checked, and the
// working copy must be left empty. Lines "= key value" are the figures bench/run-all collects.
// Exits with 1 when a start does not refuse as it should.
// Usage: GuestDiskRoomRefusalBench [FOLDERS] (made in $TMPDIR).
#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskNumbers.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"
#include "platform/virt/VirtError.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pelko::platform;

namespace {

constexpr double goalSeconds = 2;
constexpr double goalMiB = 200;

// A disk of version 2 whose one state is an index of `folders` folders at the top, "00000000" on.
void craftDisk(const fs::path& disk, long folders) {
    std::ofstream(disk, std::ios::binary) << "PKVMBOOT";
    fs::resize_file(disk, std::uintmax_t(2) << 30);
    const GuestDiskStoreFile file(disk, O_RDWR);
    EVP_MD_CTX* hasher = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hasher, EVP_sha256(), nullptr);
    std::string window;
    std::uint64_t at = file.floor();
    char name[24];
    const auto pass = [&] {
        file.write(at, window);
        EVP_DigestUpdate(hasher, window.data(), window.size());
        at += window.size();
        window.clear();
    };
    for (long i = 0; i < folders; ++i) {
        std::snprintf(name, sizeof(name), "%08ld", i);
        window.push_back('d');
        putNumber(window, 8, 4);
        window += name;
        putNumber(window, 0755, 4);
        if (window.size() >= (std::size_t(64) << 20))
            pass();
    }
    pass();
    file.flush();
    GuestDiskSlot slot;
    slot.version = 2;
    slot.generation = 1;
    slot.offset = file.floor();
    slot.length = at - file.floor();
    unsigned int length = 0;
    EVP_DigestFinal_ex(hasher, slot.digest.data(), &length);
    EVP_MD_CTX_free(hasher);
    file.switchTo(slot, std::nullopt);
}

struct Run {
    double seconds = 0;
    double peakMiB = 0;
    bool refused = false;
};

// A start of the disk into the working copy with the machine's memory, in a child process.
Run start(const fs::path& disk, const fs::path& root, std::uint64_t memory, const std::string& expected) {
    const auto begin = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            GuestDiskStore(disk, {}, memory).checkOut(root);
            std::fprintf(stderr, "the start went ahead\n");
            ::_exit(2);
        } catch (const VirtError& error) {
            const bool as = error.message().find(expected) != std::string::npos;
            if (!as)
                std::fprintf(stderr, "refused otherwise: %s\n", error.message().c_str());
            ::_exit(as ? 0 : 3);
        }
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    run.peakMiB = double(usage.ru_maxrss) / 1024;
    run.refused = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::is_empty(root);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const long folders = argc > 1 ? std::atol(argv[1]) : 16000000;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path top = fs::path(tmp ? tmp : "/tmp") / ("pelko-room-bench-" + std::to_string(::getpid()));
    fs::create_directories(top);
    const fs::path disk = top / "disk.img";
    std::printf("crafting an index of %ld folders...\n", folders);
    craftDisk(disk, folders);

    // The volume: 2 GB of ext4 on a loop device.
    const fs::path image = top / "volume.img";
    const fs::path mountPoint = top / "volume";
    fs::create_directories(mountPoint);
    std::ofstream(image).close();
    fs::resize_file(image, std::uintmax_t(2000) << 20);
    const std::string make = "mkfs.ext4 -q -F '" + image.string() + "' && mount -o loop '" + image.string() +
                             "' '" + mountPoint.string() + "'";
    const bool mounted = std::system(make.c_str()) == 0;
    if (!mounted)
        std::printf(
            "warning: no ext4 volume of 2 GB (needs root and mkfs.ext4): the scratch folder's own "
            "file system takes its place\n");
    const fs::path root = mountPoint / "root";
    fs::create_directories(root);

    const Run room = start(disk, root, std::uint64_t(4) << 30, "files its file system holds");
    const Run memory = start(disk, root, std::uint64_t(2) << 30, "of memory to hold");
    std::printf("refused for room, 4 GiB machine:   %.2f s, %.0f MiB peak%s\n", room.seconds, room.peakMiB,
                room.refused ? "" : " (NOT REFUSED AS IT SHOULD BE)");
    std::printf("refused for memory, 2 GiB machine: %.2f s, %.0f MiB peak (anchor)%s\n", memory.seconds,
                memory.peakMiB, memory.refused ? "" : " (NOT REFUSED AS IT SHOULD BE)");
    std::printf("goal: within %.0f s and %.0f MiB: %s\n", goalSeconds, goalMiB,
                room.seconds <= goalSeconds && room.peakMiB <= goalMiB ? "holds" : "missed");
    std::printf(
        "= roomRefusal.seconds %.2f\n= roomRefusal.peak.MiB %.0f\n= memoryRefusal.seconds %.2f\n"
        "= memoryRefusal.peak.MiB %.0f\n",
        room.seconds, room.peakMiB, memory.seconds, memory.peakMiB);

    if (mounted)
        ::umount2(mountPoint.c_str(), MNT_DETACH);
    fs::remove_all(top);
    return room.refused && memory.refused ? 0 : 1;
}
