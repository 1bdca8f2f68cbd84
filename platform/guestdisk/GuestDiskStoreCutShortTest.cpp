// A commit cut short at any byte it writes, killed, or stopped by a host file system that runs
// full leaves the state before or the one after, whole. The store's writes are counted and cut
// through pwrite, which this file puts in the C library's place for this folder's tests.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/files/FileDataRegion.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/TestVolume.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace pelko::platform::testing {

std::atomic<long long> pwriteBytes{0};
std::atomic<long long> pwriteBudget{-1};
// How a child cut short ends when the bytes its cut write left unwritten were on the disk already:
// that write is whole after all (a slot's last byte of checksum is the one there before about once
// in 256 commits).
constexpr int cutLeftNothingUnwritten = 3;

}  // namespace pelko::platform::testing

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    using pelko::platform::testing::cutLeftNothingUnwritten;
    using pelko::platform::testing::pwriteBudget;
    using pelko::platform::testing::pwriteBytes;
    static const auto realPwrite =
        reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite"));
    const long long budget = pwriteBudget;
    if (budget >= 0 && pwriteBytes + (long long)size > budget) {
        const auto fits = size_t(budget - pwriteBytes);
        if (fits > 0)
            realPwrite(fd, data, fits, offset);
        std::string there(size - fits, '\0');
        const bool alreadyThere =
            ::pread(fd, there.data(), there.size(), off_t(offset + fits)) == ssize_t(there.size()) &&
            std::memcmp(there.data(), static_cast<const char*>(data) + fits, there.size()) == 0;
        ::_exit(alreadyThere ? cutLeftNothingUnwritten : 0);
    }
    const ssize_t written = realPwrite(fd, data, size, offset);
    if (written > 0)
        pwriteBytes += written;
    return written;
}

namespace pelko::platform::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(GuestDiskStoreTest, AFullHostFileSystemKeepsThePreviousStateAndFreesWhatFailed) {
    // A small file system of its own, full long before the disk's region is.
    const pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(3 << 20));
    if (!volume.isMounted())
        GTEST_SKIP() << volume.reason();
    const fs::path disk = volume.root() / "disk.img";
    std::ofstream(disk, std::ios::binary) << m_payload;
    fs::resize_file(disk, 64 << 20);
    GuestDiskStore store(disk);
    const fs::path root = path("root");
    writeFile(root / "small.txt", "kept");
    writeFile(root / "medium.bin", std::string(1 << 20, 'm'));
    store.commit(root);
    const auto before = listing(root);
    writeFile(root / "big.bin", std::string(4 << 20, 'b'));
    try {
        store.commit(root);
        ADD_FAILURE() << "A commit larger than the host's room was made.";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.message(), "The guest's files in the disk image '" + disk.string() +
                                       "' cannot be written: No space left on device.");
    }
    fs::path restored = emptyFolder();
    store.restore(restored);
    EXPECT_EQ(listing(restored), before);
    // What the disk could not take is named beside it and kept by a start over the working copy.
    const auto sentence = guestDiskUnstoredSentence(disk);
    ASSERT_TRUE(sentence) << "the stop would say every file was stored";
    EXPECT_NE(sentence->find("(the disk image could not be written): 'big.bin'"), std::string::npos)
        << *sentence;
    const auto withBig = listing(root);
    store.restore(root);
    EXPECT_EQ(listing(root), withBig);
    // The failed commit's blocks went back to the host: a commit that fits goes through.
    fs::remove(root / "big.bin");
    writeFile(root / "medium.bin", std::string(1 << 20, 'n'));
    store.commit(root);
    restored = emptyFolder();
    store.restore(restored);
    EXPECT_EQ(listing(restored), listing(root));
    EXPECT_EQ(guestDiskUnstoredSentence(disk), std::nullopt);
}

// Where to cut a commit of `total` bytes short: every `total / steps` bytes, within the slot that
// is its last write, and not at all.
std::vector<long long> cutPoints(long long total, int steps) {
    std::vector<long long> cuts;
    for (long long cut = 0; cut < total; cut += total / steps)
        cuts.push_back(cut);
    for (long long back : {100, 68, 36, 8, 1})  // within the slot, the last write
        cuts.push_back(total - back);
    cuts.push_back(total);
    return cuts;
}

// Runs `commit` on the disk `disk` in a child that ends once `cut` bytes are written. Whether the
// cut changed what the disk holds: false when the bytes it left unwritten were there already.
bool commitCutShortAt(const fs::path& disk, long long cut,
                      const std::function<void(GuestDiskStore&)>& commit) {
    const pid_t child = ::fork();
    if (child < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        GuestDiskStore cutShort(disk);
        pwriteBytes = 0;
        pwriteBudget = cut;
        commit(cutShort);
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return !(WIFEXITED(status) && WEXITSTATUS(status) == cutLeftNothingUnwritten);
}

// On a disk with room, and on one too full for a new file, which the commit leaves out while it
// stores the rest.
TEST_F(GuestDiskStoreTest, ACommitCutShortAtAnyByteLeavesAWholeState) {
    struct Case {
        const char* name;
        // A new file of this many bytes in the next state, which the disk has no room for; 0 for none.
        std::size_t leftOutBytes;
    };
    // The region holds 8 MiB less two slots.
    const Case cases[] = {{"a disk with room", 0}, {"a disk too full for one new file", 9 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(16 << 20);
        GuestDiskStore store(disk);
        const fs::path root = emptyFolder();
        writeFile(root / "Users/u/kept.txt", "kept");
        writeFile(root / "Users/u/changed.bin", std::string(200000, 'o'));
        writeFile(root / "Users/u/removed.txt", "removed");
        store.commit(root);
        const auto before = listing(root);
        // The next state: a changed file, a removal, a new folder, a file mostly hole (a hole larger
        // than the disk).
        writeFile(root / "Users/u/changed.bin", std::string(150000, 'n'));
        fs::remove(root / "Users/u/removed.txt");
        writeFile(root / "Users/u/new/deep.txt", "new");
        writeFile(root / "Users/u/sparse.bin", "head");
        fs::resize_file(root / "Users/u/sparse.bin", 20 << 20);
        std::ofstream(root / "Users/u/sparse.bin", std::ios::binary | std::ios::app) << "tail";
        const auto after = listing(root);
        std::vector<GuestDiskUnstoredEntry> leftOut;
        if (c.leftOutBytes > 0) {
            writeFile(root / "Users/u/big.bin", std::string(c.leftOutBytes, 'b'));
            leftOut.push_back({"Users/u/big.bin", GuestDiskUnstoredReason::diskFull});
        }

        // How many bytes the whole commit writes, measured on a copy.
        const fs::path probe = path("probe.img");
        fs::remove(probe);
        fs::copy_file(disk, probe);
        long long total = 0;
        {
            GuestDiskStore probing(probe);
            pwriteBytes = 0;
            probing.commit(root);
            total = pwriteBytes;
        }
        ASSERT_GT(total, 150000);
        int afterCount = 0;
        for (long long cut : cutPoints(total, 40)) {
            SCOPED_TRACE(cut);
            const fs::path attempt = path("attempt.img");
            fs::remove(attempt);
            fs::remove(guestDiskUnstoredRecord(attempt));
            fs::copy_file(disk, attempt);
            const bool cutShort =
                commitCutShortAt(attempt, cut, [&](GuestDiskStore& store) { store.commit(root); });
            const fs::path restored = emptyFolder();
            ASSERT_NO_THROW(GuestDiskStore(attempt).restore(restored));
            const auto found = listing(restored);
            EXPECT_TRUE(found == before || found == after);
            if (found == after) {
                EXPECT_EQ(readGuestDiskUnstored(attempt), leftOut);
            }
            afterCount += found == after && cutShort;
            fs::remove_all(restored);
        }
        EXPECT_EQ(afterCount, 1) << "Only the whole commit makes the next state current.";
        fs::remove(disk);
    }
}

// A copy of a sparse disk that keeps its holes: it costs what the disk holds, not its size.
void copyDisk(const fs::path& from, const fs::path& to) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(in && out);
    const std::uint64_t size = fs::file_size(from);
    ASSERT_EQ(::ftruncate(out.get(), off_t(size)), 0);
    std::string bytes;
    for (std::uint64_t at = 0; const auto region = nextFileDataRegion(in.get(), at, size);) {
        bytes.resize(region->end - region->start);
        ASSERT_EQ(::pread(in.get(), bytes.data(), bytes.size(), off_t(region->start)), ssize_t(bytes.size()));
        ASSERT_EQ(::pwrite(out.get(), bytes.data(), bytes.size(), off_t(region->start)),
                  ssize_t(bytes.size()));
        at = region->end;
    }
}

// A commit over an index of many segments writes anew only those of what changed; cut short at any
// byte, or by a host file system that runs full part-way, it leaves the state before or the one
// after, whole, and the next commit with room makes the one after.
TEST_F(GuestDiskStoreTest, ACommitOfSomeSegmentsCutShortAtAnyByteLeavesAWholeState) {
    struct Case {
        const char* name;
        // The host's file system holds this much more than the disk as it is (0: room enough); the
        // commit is then run once, to its failure.
        std::uint64_t hostRoom;
    };
    const Case cases[] = {{"a host with room, the process killed", 0},
                          {"a host file system that runs full part-way", 96 << 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<pelko::testing::TestVolume> volume;
        fs::path folder = path("");
        if (c.hostRoom > 0) {
            volume.emplace(pelko::testing::TestVolume::tmpfs(std::uint64_t(64) << 20));
            if (!volume->isMounted())
                GTEST_SKIP() << volume->reason();
            folder = volume->root();
        }
        const fs::path disk = folder / "segments.img";
        std::ofstream(disk, std::ios::binary) << m_payload;
        fs::resize_file(disk, 12 << 20);
        const fs::path root = path("segments-root");
        fs::remove_all(root);
        // About nine segments of empty files with long paths, and a file of bytes.
        const auto name = [](int folder, int file) {
            return "folder" + std::to_string(100 + folder) + "/" + std::string(240, 'd') + "/" +
                   std::string(240, 'e') + "/" + std::string(230, 'n') + std::to_string(1000 + file);
        };
        for (int f = 0; f < 30; ++f)
            for (int n = 0; n < 100; ++n)
                writeFile(root / name(f, n), "");
        writeFile(root / "folder103/data.bin", std::string(20000, 'o'));
        GuestDiskStore(disk).commit(root);
        const std::string before = encodeGuestDiskIndex(GuestDiskStore(disk).currentIndex());
        // Far apart in the index: an edited file, files gone, a file new.
        writeFile(root / "folder103/data.bin", std::string(30000, 'e'));
        std::set<std::string> told = {"folder103/data.bin", "folder126/new.txt"};
        for (int n = 10; n < 60; ++n) {
            fs::remove(root / name(15, n));
            told.insert(name(15, n));
        }
        writeFile(root / "folder126/new.txt", "new");
        // Stamped alike by every commit below, which compares the states' indexes byte for byte.
        waitPastChangeTimes(root);
        // The whole commit, made on a copy: what it writes and the state it makes.
        const fs::path probe = path("segments-probe.img");
        copyDisk(disk, probe);
        pwriteBytes = 0;
        GuestDiskStore(probe).commit(root, told);
        const long long total = pwriteBytes;
        const std::string after = encodeGuestDiskIndex(GuestDiskStore(probe).currentIndex());
        ASSERT_NE(after, before);
        ASSERT_LT(total, (long long)before.size() / 2) << "the commit writes only some segments";
        // The encoded index of the disk's current state, and the edited file's bytes there.
        const auto stateOf = [](const fs::path& image) {
            const auto index = GuestDiskStore(image).currentIndex();
            const auto& entry = index.at("folder103/data.bin");
            std::string bytes;
            std::ifstream in(image, std::ios::binary);
            for (const GuestDiskExtent& extent : entry.extents) {
                std::string part(extent.length, '\0');
                in.seekg(std::streamoff(extent.offset));
                in.read(part.data(), std::streamsize(part.size()));
                bytes += part;
            }
            return std::pair(encodeGuestDiskIndex(index), bytes);
        };
        const std::pair stateBefore(before, std::string(20000, 'o'));
        const std::pair stateAfter(after, std::string(30000, 'e'));

        if (c.hostRoom > 0) {
            pelko::testing::fillVolume(folder, c.hostRoom);
            EXPECT_THROW(GuestDiskStore(disk).commit(root, told), VirtError);
            EXPECT_TRUE(stateOf(disk) == stateBefore);
            fs::remove(folder / "filler");
            GuestDiskStore(disk).commit(root, told);
            EXPECT_TRUE(stateOf(disk) == stateAfter);
            EXPECT_EQ(payloadOf(disk), m_payload);
            continue;
        }
        int afterCount = 0;
        for (long long cut : cutPoints(total, 20)) {
            SCOPED_TRACE(cut);
            const fs::path attempt = path("segments-attempt.img");
            copyDisk(disk, attempt);
            const bool cutShort =
                commitCutShortAt(attempt, cut, [&](GuestDiskStore& store) { store.commit(root, told); });
            std::pair<std::string, std::string> found;
            ASSERT_NO_THROW(found = stateOf(attempt));
            EXPECT_TRUE(found == stateBefore || found == stateAfter);
            afterCount += found == stateAfter && cutShort;
            EXPECT_EQ(payloadOf(attempt), m_payload);
        }
        EXPECT_EQ(afterCount, 1) << "Only the whole commit makes the next state current.";
    }
}

}  // namespace
}  // namespace pelko::platform::testing
