#pragma once
// What the disk store's tests share: a folder with a sparse disk whose payload no commit may touch,
// what a working copy holds as a guest sees it, and the disk looked at or damaged from outside.

#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/FileContents.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace pelko::platform::testing {

// The suite's tests live in this namespace and write the working copy's files with the shared helper.
using pelko::testing::writeFile;

// Bytes written through pwrite since the count was last reset; while `pwriteBudget` is not
// negative, a write that would pass it writes only what fits and ends the process there, as a
// machine losing power mid-commit would. Defined beside the pwrite that counts them, in
// GuestDiskStoreCutShortTest.cpp, so that only this folder's tests have it.
extern std::atomic<long long> pwriteBytes;
extern std::atomic<long long> pwriteBudget;

// Named outside any file's own namespace: the suite's tests, in several files, are of one fixture.
class GuestDiskStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    std::filesystem::path path(const std::string& name) const {
        return std::filesystem::path(m_folder.path().toStdString()) / name;
    }

    // A sparse disk that starts with a recognisable payload.
    std::filesystem::path makeDisk(std::uint64_t size) {
        const std::filesystem::path disk = path("disk.img");
        std::ofstream(disk, std::ios::binary) << m_payload;
        std::filesystem::resize_file(disk, size);
        return disk;
    }

    std::string payloadOf(const std::filesystem::path& disk) const {
        std::ifstream in(disk, std::ios::binary);
        std::string bytes(m_payload.size(), '\0');
        in.read(bytes.data(), std::streamsize(bytes.size()));
        return bytes;
    }

    // A fresh, empty folder to restore into.
    std::filesystem::path emptyFolder() {
        const std::filesystem::path folder = path("restored-" + std::to_string(m_restores++));
        std::filesystem::create_directories(folder);
        return folder;
    }

    QTemporaryDir m_folder;
    std::string m_payload = std::string("PKVMBOOT") + std::string(100000, 'p');
    int m_restores = 0;
};

// What a folder holds, as a guest sees it: each path with its kind, contents and permissions.
std::map<std::string, std::string> listing(const std::filesystem::path& root);

// Flips the first occurrence of `text` in the disk, at or after `from`.
void damage(const std::filesystem::path& disk, const std::string& text, std::uint64_t from = 0);

// What a checkOut into an empty folder says ("taken" when it took the disk), run in a child whose
// memory is bounded (but in a sanitized build, whose shadow memory no bound leaves room for), so
// that a disk believed makes the child fail rather than the machine.
std::string checkOutInBoundedChild(const std::filesystem::path& disk, const std::filesystem::path& root,
                                   const GuestDiskBounds& bounds = {});

// The slot of the current state: its format version and generation.
std::pair<std::uint32_t, std::uint64_t> currentSlot(const std::filesystem::path& disk);

// The record beside the disk names its current state with a folder of another machine's, as a
// bundle copied with its record has it: a start brings whatever working copy it meets to the
// disk's state, rather than setting it aside as one nothing tells of.
void noteAnotherMachinesWorkingCopy(const std::filesystem::path& disk);

// A commit trusts a file's change time only once the clock has moved past it, since a write in
// the same tick would leave it as it is; waits for that.
void waitPastChangeTimes(const std::filesystem::path& root);

// What the file takes of its file system, holes left out.
std::uint64_t allocatedBytes(const std::filesystem::path& file);

// Runs `step` in a child process whose fault seam (the one `step` is given, for its stores) kills
// it at its `kill`th host call. Whether the step ran to its end; a step that throws fails the test.
bool endsUnlessKilledAtCall(int kill, const std::function<void(const GuestDiskFault& killAt)>& step);

}  // namespace pelko::platform::testing
