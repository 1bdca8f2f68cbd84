// The index keeps its entries in byte order of their paths through every insert and erase a commit
// makes, each entry with its own path and fields, and encodes to the bytes it decodes from.
#include "platform/guestdisk/GuestDiskIndex.h"

#include "platform/guestdisk/GuestDiskStoreIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

std::vector<std::string> pathsOf(const GuestDiskIndex& index) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : index)
        paths.emplace_back(path);
    return paths;
}

GuestDiskEntry folder() {
    GuestDiskEntry entry;
    entry.type = GuestDiskEntry::Type::folder;
    entry.mode = 0755;
    return entry;
}

GuestDiskEntry file(std::uint64_t size, std::uint64_t offset) {
    GuestDiskEntry entry;
    entry.mode = 0644;
    entry.size = size;
    entry.modifiedSeconds = 1700000000;
    entry.modifiedNanoseconds = 5;
    entry.stamp = {42, 1700000001, 7};
    entry.digest.fill(std::uint8_t(size));
    entry.extents.push_back({offset, size});
    return entry;
}

GuestDiskEntry link(std::string target) {
    GuestDiskEntry entry;
    entry.type = GuestDiskEntry::Type::link;
    entry.mode = 0777;
    entry.target = target;
    return entry;
}

TEST(GuestDiskIndexTest, KeepsByteOrderThroughInsertsAndErasesInAnyOrder) {
    // A folder's own entry before all it holds, and names that sort between ("a.txt" after "a",
    // before "a/x"; "a-b" before "a/").
    const std::vector<std::string> sorted = {"a", "a-b", "a.txt", "a/x", "a/x/deep", "a/y", "b", "é"};
    struct Row {
        const char* name;
        std::vector<std::string> insertOrder;
    };
    const Row rows[] = {
        {"in order", sorted},
        {"reversed", {sorted.rbegin(), sorted.rend()}},
        {"folders last", {"a/x/deep", "a.txt", "é", "a/y", "a-b", "b", "a/x", "a"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuestDiskIndex index;
        for (const std::string& path : row.insertOrder) {
            const auto [at, made] = index.try_emplace(path);
            EXPECT_TRUE(made);
            at->second = file(path.size(), 4096 * path.size());
        }
        EXPECT_EQ(pathsOf(index), sorted);
        // Put again: the entry there is the one given, nothing added.
        const auto [again, made] = index.try_emplace("a.txt");
        EXPECT_FALSE(made);
        EXPECT_EQ(again->second.size, 5u);
        EXPECT_EQ(index.size(), sorted.size());
        // A folder and what it holds, erased while going through them, as a commit erases a tree.
        for (auto it = index.lower_bound("a/"); it != index.end() && it->first.starts_with("a/");)
            it = index.erase(it);
        EXPECT_EQ(pathsOf(index), (std::vector<std::string>{"a", "a-b", "a.txt", "b", "é"}));
        EXPECT_EQ(index.erase("a-b"), 1u);
        EXPECT_EQ(index.erase("a-b"), 0u);
        EXPECT_EQ(pathsOf(index), (std::vector<std::string>{"a", "a.txt", "b", "é"}));
        std::vector<std::string> backwards;
        for (auto it = index.rbegin(); it != index.rend(); ++it)
            backwards.emplace_back(it->first);
        EXPECT_EQ(backwards, (std::vector<std::string>{"é", "b", "a.txt", "a"}));
        EXPECT_EQ(index.find("a/x"), index.end());
        EXPECT_EQ(index.lower_bound("a/")->first, "b");
    }
}

TEST(GuestDiskIndexTest, EachEntryKeepsItsOwnPathAndFieldsWhenCopiedMovedAndReplaced) {
    GuestDiskIndex index;
    index.emplace_hint(index.end(), "docs", folder());
    index.emplace_hint(index.end(), "docs/long-" + std::string(300, 'n'), file(3, 8192));
    index.emplace_hint(index.end(), "docs/to", link("../" + std::string(200, 't')));
    GuestDiskIndex copy = index;
    // The original changed and emptied afterwards: the copy is its own.
    index.at("docs/to").target = "elsewhere";
    index["docs"].mode = 0700;
    const GuestDiskIndex moved = std::move(index);
    index = GuestDiskIndex();
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(moved.at("docs/to").target, "elsewhere");
    EXPECT_EQ(moved.at("docs").mode, 0700u);
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy.at("docs").mode, 0755u);
    EXPECT_EQ(copy.at("docs/to").target, "../" + std::string(200, 't'));
    const GuestDiskEntry& long_ = copy.at("docs/long-" + std::string(300, 'n'));
    EXPECT_EQ(long_.size, 3u);
    EXPECT_EQ(long_.stamp, (GuestDiskStamp{42, 1700000001, 7}));
    EXPECT_EQ(long_.extents, (GuestDiskExtents{{8192, 3}}));
    EXPECT_TRUE(copy.at("docs").target.empty());
    EXPECT_THROW(copy.at("nothing"), std::out_of_range);
    // An entry put anew in place of one of another kind: nothing of the old one stays.
    copy["docs/to"] = file(9, 4096);
    EXPECT_TRUE(copy.at("docs/to").target.empty());
    EXPECT_EQ(copy.at("docs/to").size, 9u);
}

TEST(GuestDiskIndexTest, EncodesToTheBytesItDecodesFrom) {
    GuestDiskIndex index;
    index.emplace_hint(index.end(), "a", folder());
    index.emplace_hint(index.end(), "a.txt", file(5, 4096));
    index.emplace_hint(index.end(), "a/link", link("../a.txt"));
    index.emplace_hint(index.end(), "a/x", file(7, 8192));
    const std::string bytes = encodeGuestDiskIndex(index);
    const auto source = [&](std::uint64_t offset, char* into, std::size_t length) {
        std::memcpy(into, bytes.data() + offset, length);
    };
    const auto decoded = decodeGuestDiskIndex(bytes.size(), source, 4096, 1 << 20);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(pathsOf(*decoded), pathsOf(index));
    EXPECT_EQ(encodeGuestDiskIndex(*decoded), bytes);
    EXPECT_EQ(decoded->at("a/link").target, "../a.txt");
    EXPECT_EQ(decoded->at("a/x").digest, index.at("a/x").digest);
}

// No two files' bytes share a block, whatever order their extents come in: a block given twice
// is refused, and files written one after another, as a commit writes them, are taken.
TEST(GuestDiskIndexTest, RefusesFilesWhoseBlocksOverlap) {
    struct Row {
        const char* name;
        std::vector<GuestDiskExtent> files;  // a file of one extent each, in path order
        bool taken;
    };
    const Row rows[] = {
        {"one after another", {{4096, 4096}, {8192, 4096}, {12288, 10}}, true},
        {"apart, the later first", {{16384, 10}, {4096, 4096}, {8192, 10}}, true},
        {"the same block twice", {{4096, 10}, {4096, 10}}, false},
        {"one after another, then the first again", {{4096, 4096}, {8192, 4096}, {4096, 10}}, false},
        {"one after another, then within the last", {{4096, 4096}, {8192, 8192}, {12288, 10}}, false},
        {"within a block the last one rounds up to", {{4096, 5000}, {8192, 10}}, false},
        {"an earlier run within a later one", {{12288, 10}, {4096, 4096}, {8192, 8192}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuestDiskIndex index;
        for (std::size_t i = 0; i < row.files.size(); ++i)
            index.emplace_hint(index.end(), "f" + std::to_string(i),
                               file(row.files[i].length, row.files[i].offset));
        const std::string bytes = encodeGuestDiskIndex(index);
        const auto source = [&](std::uint64_t offset, char* into, std::size_t length) {
            std::memcpy(into, bytes.data() + offset, length);
        };
        EXPECT_EQ(decodeGuestDiskIndex(bytes.size(), source, 4096, 1 << 20).has_value(), row.taken);
    }
}

TEST(GuestDiskIndexTest, TheMemoryEstimateCoversWhatTheEntriesTake) {
    // Counted as a start counts a disk's index before it reads it: at least what the blocks take,
    // and not far above.
    GuestDiskIndex index;
    GuestDiskIndexCount count;
    std::uint64_t held = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string path = "f" + std::to_string(100000 + i) + ".txt";
        index.emplace_hint(index.end(), path, file(10, 4096 * (i + 1)));
        ++count.entries;
        ++count.extents;
        count.pathBytes += path.size();
        held += (sizeof(GuestDiskIndexItem) + path.size() + 8 + 15) / 16 * 16;
    }
    const std::uint64_t estimate = guestDiskIndexMemory(count);
    EXPECT_GE(estimate, held);
    EXPECT_LE(estimate, held * 3 / 2);
}

}  // namespace
}  // namespace pelko::platform
