// The data regions of real sparse files: holes are passed over, short ones between data taken in
// when asked, and every call moves on.
#include "platform/files/FileDataRegion.h"

#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pelko::platform {
namespace {

// The 64-bit type keeps products such as 16 * MiB in the type of the region offsets.
constexpr std::uint64_t MiB = 1 << 20;

// One sparse file to build and the regions expected from it. The name also becomes the file's
// name, so it must be unique among the rows and hold no slash.
struct Row {
    const char* name;
    std::uint64_t size;
    std::vector<FileDataRegion> written;  // filled with data; the rest is a hole
    std::uint64_t shortestHole;
    std::vector<FileDataRegion> regions;
};

// Regions start on whole MiB so that a file system's block size does not blur the edges of holes.
// In "short holes taken in", the 1 MiB holes at 1 and 3 MiB are under the limit of 2 MiB and join
// into 0 to 5 MiB, while the 7 MiB hole up to 12 MiB stays. A hole of exactly the limit is kept
// too.
const Row rows[] = {
    {"all hole", 8 * MiB, {}, 0, {}},
    {"empty", 0, {}, 0, {}},
    {"all data", 2 * MiB, {{0, 2 * MiB}}, 0, {{0, 2 * MiB}}},
    {"data at both ends", 8 * MiB, {{0, MiB}, {7 * MiB, 8 * MiB}}, 0, {{0, MiB}, {7 * MiB, 8 * MiB}}},
    {"a hole at each end", 8 * MiB, {{3 * MiB, 4 * MiB}}, 0, {{3 * MiB, 4 * MiB}}},
    {"data cut short of a block at the end", 2 * MiB + 10, {{2 * MiB, 2 * MiB + 10}}, 0, {{2 * MiB, 2 * MiB + 10}}},
    {"short holes taken in", 16 * MiB, {{0, MiB}, {2 * MiB, 3 * MiB}, {4 * MiB, 5 * MiB}, {12 * MiB, 13 * MiB}},
     2 * MiB, {{0, 5 * MiB}, {12 * MiB, 13 * MiB}}},
    {"a hole of just the shortest length kept", 8 * MiB, {{0, MiB}, {3 * MiB, 4 * MiB}}, 2 * MiB,
     {{0, MiB}, {3 * MiB, 4 * MiB}}},
    {"short holes at the ends kept", 8 * MiB, {{MiB, 7 * MiB}}, 4 * MiB, {{MiB, 7 * MiB}}},
};

TEST(FileDataRegionTest, RegionsAreTheDataBetweenTheHoles) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder.path().toStdString() + "/" + row.name;
        const UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        // Sets the full size before any data is written, so whatever the row does not write stays
        // a hole, the end included.
        ASSERT_EQ(::ftruncate(file.get(), off_t(row.size)), 0);
        for (const FileDataRegion& region : row.written) {
            const std::string bytes(region.end - region.start, 'd');
            ASSERT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), off_t(region.start)), ssize_t(bytes.size()));
        }
        std::vector<FileDataRegion> found;
        std::uint64_t at = 0;
        // Walks the file as a copy would: each search begins where the last region ended, until
        // nothing is left.
        while (const auto region = nextFileDataRegion(file.get(), at, row.size, row.shortestHole)) {
            // Turns a search that fails to move on into a test failure instead of an endless loop.
            ASSERT_LT(found.size(), 100u) << "The regions never end.";
            found.push_back(*region);
            at = region->end;
        }
        EXPECT_EQ(found, row.regions);
    }
}

// Within a part of the file, as a copy of one piece of it asks.
TEST(FileDataRegionTest, OnlyThePartAskedForIsTold) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string path = folder.path().toStdString() + "/part";
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file.get(), off_t(8 * MiB)), 0);
    const std::string bytes(2 * MiB, 'd');
    ASSERT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), off_t(2 * MiB)), ssize_t(bytes.size()));
    // The data runs from 2 to 4 MiB; a search starting inside it reports the region from the
    // starting point, not from 2 MiB.
    EXPECT_EQ(nextFileDataRegion(file.get(), 3 * MiB, 8 * MiB), (FileDataRegion{3 * MiB, 4 * MiB}));
    EXPECT_EQ(nextFileDataRegion(file.get(), 0, 3 * MiB), (FileDataRegion{2 * MiB, 3 * MiB}));
    // The next data begins at 2 MiB, past the end asked for, so there is no region.
    EXPECT_EQ(nextFileDataRegion(file.get(), 0, MiB), std::nullopt);
    EXPECT_EQ(nextFileDataRegion(file.get(), 5 * MiB, 5 * MiB), std::nullopt);
}

}  // namespace
}  // namespace pelko::platform
