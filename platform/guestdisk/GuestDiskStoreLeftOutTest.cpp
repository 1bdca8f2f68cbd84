// A commit of what changed beside many entries the disk left out: the record beside the disk still
// names exactly what the disk lacks, and the commit looks at what changed, not at every entry the
// record names.
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using Reason = GuestDiskUnstoredReason;
using Entries = std::vector<GuestDiskUnstoredEntry>;

constexpr int kFifosPerFolder = 150;

void makeFifo(const fs::path& at) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << at;
}

// The FIFOs of folders "a" and "b" and the top one "top.fifo", as the record names them.
Entries fifosLeftOut(const std::set<std::string>& gone) {
    Entries entries;
    for (const char* folder : {"a", "b"})
        for (int n = 0; n < kFifosPerFolder; ++n) {
            const std::string path = std::string(folder) + "/" + std::to_string(n);
            if (!gone.count(path) && !gone.count(folder))
                entries.push_back({path, Reason::notStorable});
        }
    if (!gone.count("top.fifo"))
        entries.push_back({"top.fifo", Reason::notStorable});
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    return entries;
}

ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST(GuestDiskStoreLeftOutTest, AWriteBackOfWhatChangedKeepsTheRecordTrueAndLooksOnlyAtThat) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path top(folder.path().toStdString());
    const fs::path disk = top / "disk.img";
    std::ofstream(disk, std::ios::binary).put('\0');
    fs::resize_file(disk, 64 << 20);
    const fs::path root = top / "work";
    for (const char* sub : {"a", "b"}) {
        fs::create_directories(root / sub);
        for (int n = 0; n < kFifosPerFolder; ++n)
            makeFifo(root / sub / std::to_string(n));
    }
    makeFifo(root / "top.fifo");
    std::ofstream(root / "note.txt") << "first";
    int looks = 0;
    GuestDiskStore store(disk, {}, std::nullopt, [&](GuestDiskCall call) {
        looks += call == GuestDiskCall::look;
        return 0;
    });
    store.commit(root);
    ASSERT_EQ(readGuestDiskUnstored(disk), fifosLeftOut({}));

    struct Step {
        const char* name;
        std::function<void()> guest;
        // What the watcher tells of it.
        std::set<std::string> changed;
        std::set<std::string> gone;
    };
    const Step steps[] = {
        {"one file edited", [&] { std::ofstream(root / "note.txt") << "second"; }, {"note.txt"}, {}},
        {"a FIFO removed, another made a file, a file edited",
         [&] {
             fs::remove(root / "a" / "3");
             fs::remove(root / "a" / "5");
             std::ofstream(root / "a" / "5") << "a file now";
             std::ofstream(root / "note.txt") << "third";
         },
         {"a/3", "a/5", "note.txt"},
         {"a/3", "a/5"}},
        {"a folder of FIFOs removed and the top one", [&] {
             fs::remove_all(root / "b");
             fs::remove(root / "top.fifo");
         },
         {"b", "top.fifo"},
         {"a/3", "a/5", "b", "top.fifo"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const ino_t recordBefore = inodeOf(guestDiskUnstoredRecord(disk));
        step.guest();
        looks = 0;
        store.commit(root, step.changed);
        EXPECT_EQ(readGuestDiskUnstored(disk), fifosLeftOut(step.gone));
        // Each change costs a look or two (its folders, itself), never one for each entry named.
        EXPECT_LE(looks, 4 * int(step.changed.size())) << "the commit looked at every entry the record names";
        // A record that says the same is not written again.
        if (step.gone.empty()) {
            EXPECT_EQ(inodeOf(guestDiskUnstoredRecord(disk)), recordBefore);
        }
        const auto index = store.currentIndex();
        const auto note = index.find("note.txt");
        ASSERT_NE(note, index.end());
        EXPECT_EQ(note->second.size, fs::file_size(root / "note.txt"));
    }
    const auto index = store.currentIndex();
    ASSERT_NE(index.find("a/5"), index.end());
    EXPECT_EQ(index.find("a/5")->second.type, GuestDiskEntry::Type::file);
    EXPECT_EQ(index.find("b"), index.end());
    // A whole look finds the record as the commits of what changed left it.
    store.commit(root);
    EXPECT_EQ(readGuestDiskUnstored(disk), fifosLeftOut({"a/3", "a/5", "b", "top.fifo"}));
}

}  // namespace
}  // namespace pelko::platform
