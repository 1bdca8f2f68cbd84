// The disk's index kept in segments: a commit of what changed writes anew only the segments that
// hold it (and their table), never the whole index; what it writes reads back as the working copy
// holds it; segments stay near their size however many entries go; an index as earlier builds
// wrote it opens and is kept in segments from its next commit on.
#include "platform/guestdisk/GuestDiskIndexSegments.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"
#include "platform/testing/FileContents.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::fileContents;
using pelko::testing::writeFile;

constexpr int kFolders = 28;
constexpr int kFilesPerFolder = 100;

// Long names in deep folders, so that a few thousand entries make an index of many segments.
std::string fileName(int n) {
    return std::string(230, 'f') + std::to_string(10000 + n);
}

std::string folderName(int n) {
    return "folder" + std::to_string(100 + n) + "/" + std::string(240, 'd') + "/" + std::string(240, 'e');
}

// What a folder holds: each path with its contents (folders with none).
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        entries[it->path().lexically_relative(root).string()] =
            it->is_regular_file() ? "= " + fileContents(it->path()) : "folder";
    return entries;
}

// What a folder holds and what an index lists, by kind and size.
std::map<std::string, std::string> kinds(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        entries[it->path().lexically_relative(root).string()] =
            it->is_regular_file() ? "file of " + std::to_string(it->file_size()) : "folder";
    return entries;
}

std::map<std::string, std::string> kinds(const GuestDiskIndex& index) {
    std::map<std::string, std::string> entries;
    for (const auto& [path, entry] : index)
        entries[std::string(path)] =
            entry.type == GuestDiskEntry::Type::file ? "file of " + std::to_string(entry.size) : "folder";
    return entries;
}

// The disk's current table of segments; nothing when its index is not kept in segments.
std::optional<std::vector<GuestDiskIndexSegment>> currentSegments(const fs::path& disk) {
    const GuestDiskStoreFile file(disk, O_RDONLY);
    const auto current = file.current();
    if (!current)
        return std::nullopt;
    return decodeGuestDiskSegmentTable(file.read(current->first.offset, current->first.length));
}

class GuestDiskIndexSegmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        m_disk = path("disk.img");
        std::ofstream(m_disk).close();
        fs::resize_file(m_disk, 16 << 20);
        m_root = path("root");
        for (int folder = 0; folder < kFolders; ++folder)
            for (int file = 0; file < kFilesPerFolder; ++file)
                writeFile(m_root / folderName(folder) / fileName(file), "");
    }

    fs::path path(const std::string& name) const { return fs::path(m_folder.path().toStdString()) / name; }

    // What a store reading the disk afresh gives back.
    std::map<std::string, std::string> restored() {
        const fs::path into = path("restored-" + std::to_string(m_restores++));
        GuestDiskStore(m_disk).restore(into);
        auto found = listing(into);
        fs::remove_all(into);
        return found;
    }

    // The blocks of the disk's region that hold other bytes than before, and not the zeros of
    // blocks given back: what was written.
    std::size_t blocksWrittenSince(const std::string& before) const {
        const std::string after = fileContents(m_disk);
        const GuestDiskStoreFile file(m_disk, O_RDONLY);
        const std::string zeros(GuestDiskStoreFile::block, '\0');
        std::size_t written = 0;
        for (std::uint64_t at = file.floor(); at < file.ceiling(); at += GuestDiskStoreFile::block) {
            const std::string_view now = std::string_view(after).substr(at, GuestDiskStoreFile::block);
            written += now != std::string_view(before).substr(at, GuestDiskStoreFile::block) && now != zeros;
        }
        return written;
    }

    QTemporaryDir m_folder;
    fs::path m_disk;
    fs::path m_root;
    int m_restores = 0;
};

TEST_F(GuestDiskIndexSegmentsTest, ACommitWritesAnewOnlyTheSegmentsOfWhatChanged) {
    GuestDiskStore store(m_disk);
    store.commit(m_root);
    const auto segments = currentSegments(m_disk);
    ASSERT_TRUE(segments);
    std::uint64_t indexBytes = 0;
    for (const auto& segment : *segments)
        indexBytes += segment.extent.length;
    const std::size_t indexBlocks = std::size_t(GuestDiskStoreFile::roundUp(indexBytes) / GuestDiskStoreFile::block);
    // Two runs of segments, each at most twice the target (a run joins the one after it when it
    // holds less than half), their table and a file's block.
    const std::size_t segmentBlocks = std::size_t(guestDiskSegmentTarget / GuestDiskStoreFile::block);
    ASSERT_GE(indexBlocks, 8 * segmentBlocks) << "The index is to be many segments long.";

    const std::string middle = folderName(kFolders / 2) + "/" + fileName(kFilesPerFolder / 2);
    const std::string first = folderName(0) + "/" + fileName(0);
    const std::string last = folderName(kFolders - 1) + "/" + fileName(kFilesPerFolder - 1);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::set<std::string> told;  // what the watcher tells
        // The runs of segments the change lies in.
        std::size_t runs;
    };
    const Case cases[] = {
        {"one file edited in the middle", [&] { writeFile(m_root / middle, "edited"); }, {middle}, 1},
        {"one file added", [&] { writeFile(m_root / folderName(7) / "new.txt", "new"); },
         {folderName(7) + "/new.txt"}, 1},
        {"a whole folder removed", [&] { fs::remove_all(m_root / folderName(11)); }, {folderName(11)}, 1},
        {"the first and the last file edited",
         [&] {
             writeFile(m_root / first, "first");
             writeFile(m_root / last, "last");
         },
         {first, last}, 2},
        {"a folder renamed",
         [&] { fs::rename(m_root / folderName(20), m_root / (folderName(20) + "-renamed")); },
         {folderName(20), folderName(20) + "-renamed"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const std::string before = fileContents(m_disk);
        store.commit(m_root, c.told);
        // At most the runs' segments (twice the target each, as a run takes the segment after it
        // while it holds under half), a block of each for rounding, the table and the files'.
        EXPECT_LE(blocksWrittenSince(before), c.runs * (2 * segmentBlocks + 2) + 4)
            << "of an index of " << indexBlocks << " blocks";
        EXPECT_EQ(kinds(GuestDiskStore(m_disk).currentIndex()), kinds(m_root));
    }
    EXPECT_EQ(restored(), listing(m_root));
}

TEST_F(GuestDiskIndexSegmentsTest, SegmentsStayNearTheirSizeHoweverManyEntriesGo) {
    GuestDiskStore store(m_disk);
    store.commit(m_root);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Every file a segment holds goes but two, and one comes elsewhere.
        const auto segments = currentSegments(m_disk);
        ASSERT_TRUE(segments);
        const std::size_t emptied = 1 + std::size_t(round);
        ASSERT_LT(emptied + 1, segments->size());
        std::uint64_t start = 0;
        for (std::size_t i = 0; i < emptied; ++i)
            start += (*segments)[i].extent.length;
        const std::uint64_t end = start + (*segments)[emptied].extent.length;
        std::vector<std::string> held;
        std::uint64_t at = 0;
        for (const auto& [path, entry] : GuestDiskStore(m_disk).currentIndex()) {
            if (at >= start && at < end && entry.type == GuestDiskEntry::Type::file)
                held.emplace_back(path);
            at += guestDiskEntryBytes(path, entry);
        }
        ASSERT_GT(held.size(), 2u);
        std::set<std::string> told;
        for (std::size_t i = 2; i < held.size(); ++i) {
            fs::remove(m_root / held[i]);
            told.insert(held[i]);
        }
        const std::string added = folderName(kFolders - 1) + "/added" + std::to_string(round) + ".txt";
        writeFile(m_root / added, "added in round " + std::to_string(round));
        told.insert(added);
        store.commit(m_root, told);
        // Every segment but the last holds half the target or more, short of an entry's bytes.
        const auto after = currentSegments(m_disk);
        ASSERT_TRUE(after);
        for (std::size_t i = 0; i + 1 < after->size(); ++i)
            EXPECT_GE((*after)[i].extent.length, guestDiskSegmentTarget / 2 - GuestDiskStoreFile::block)
                << "segment " << i << " of " << after->size();
        EXPECT_EQ(kinds(GuestDiskStore(m_disk).currentIndex()), kinds(m_root));
    }
    EXPECT_EQ(restored(), listing(m_root));
}

TEST_F(GuestDiskIndexSegmentsTest, AnIndexAsEarlierBuildsWroteItOpensAndIsKeptInSegmentsFromItsNextCommit) {
    fs::remove_all(m_root);
    testing::GuestDiskState(2)
        .folder("Users", 0755)
        .folder("Users/ann", 0700)
        .file("Users/ann/note.txt", "written before segments")
        .file("Users/ann/other.txt", "left as it is")
        .writeTo(m_disk);
    EXPECT_FALSE(currentSegments(m_disk)) << "The earlier form: the index itself.";
    GuestDiskStore store(m_disk);
    store.checkOut(m_root);
    EXPECT_EQ(fileContents(m_root / "Users/ann/note.txt"), "written before segments");
    writeFile(m_root / "Users/ann/note.txt", "written in segments");
    store.commit(m_root, {"Users/ann/note.txt"});
    EXPECT_TRUE(currentSegments(m_disk));
    const auto found = restored();
    EXPECT_EQ(found, listing(m_root));
    EXPECT_EQ(found.at("Users/ann/other.txt"), "= left as it is");
}

}  // namespace
}  // namespace pelko::platform
