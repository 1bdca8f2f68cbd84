// The shared copy on real files: every byte lands where it belongs, holes stay holes, a source that
// shrinks ends the copy where it ends, and a descriptor that fails reading or writing is told by
// its side and error.
#include "platform/files/DataCopy.h"

#include "platform/files/FileDataRegion.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::size_t slice = 64 << 10;

// Bytes that tell where they lie, so a slice written at the wrong place shows.
std::string pattern(std::uint64_t from, std::uint64_t length) {
    std::string bytes(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i)
        bytes[i] = char('a' + (from + i) % 251 % 26 + (from + i) / 4096 % 7);
    return bytes;
}

std::string contents(int fd, std::uint64_t from, std::uint64_t length) {
    std::string bytes(length, '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), off_t(from)), ssize_t(length));
    return bytes;
}

std::vector<FileDataRegion> regionsOf(int fd, std::uint64_t from, std::uint64_t end) {
    std::vector<FileDataRegion> found;
    std::uint64_t at = from;
    while (const auto region = nextFileDataRegion(fd, at, end)) {
        found.push_back(*region);
        at = region->end;
    }
    return found;
}

class DataCopyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    UniqueFd open(const std::string& name, int flags) const {
        const std::string path = m_folder.path().toStdString() + "/" + name;
        UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd) << name;
        return fd;
    }

    // A file of `size` bytes, holes but where `written` says.
    UniqueFd sparse(const std::string& name, std::uint64_t size,
                    const std::vector<FileDataRegion>& written) const {
        UniqueFd file = open(name, O_RDWR | O_CREAT | O_EXCL);
        EXPECT_EQ(::ftruncate(file.get(), off_t(size)), 0);
        for (const FileDataRegion& region : written) {
            const std::string bytes = pattern(region.start, region.end - region.start);
            EXPECT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), off_t(region.start)),
                      ssize_t(bytes.size()));
        }
        return file;
    }

private:
    QTemporaryDir m_folder;
};

struct LayoutRow {
    const char* name;
    std::uint64_t size;
    std::vector<FileDataRegion> written;  // the rest is a hole
};

const LayoutRow layouts[] = {
    {"no holes", 3 * MiB + 17, {{0, 3 * MiB + 17}}},
    {"a leading hole", 4 * MiB, {{2 * MiB, 4 * MiB}}},
    {"a trailing hole", 4 * MiB, {{0, MiB + 5}}},
    {"a hole in the middle", 6 * MiB, {{0, MiB}, {5 * MiB, 6 * MiB}}},
    {"holes all around", 8 * MiB, {{MiB, 2 * MiB}, {4 * MiB, 5 * MiB + 100}}},
    {"a hole alone", 8 * MiB, {}},
    {"empty", 0, {}},
};

// Each layout copied whole and into a later place of a larger file (as a save packs byte strings
// back to back): the same bytes, the same data regions, nothing written into a hole.
TEST_F(DataCopyTest, OnlyTheDataIsCopiedAndTheHolesStayHoles) {
    std::vector<char> buffer(slice);
    for (const std::uint64_t shift : {std::uint64_t(0), 3 * MiB}) {
        for (const LayoutRow& row : layouts) {
            SCOPED_TRACE(std::string(row.name) + ", shifted by " + std::to_string(shift));
            const std::string name = std::string(row.name) + "-" + std::to_string(shift);
            const UniqueFd source = sparse(name + ".source", row.size, row.written);
            const UniqueFd target = open(name + ".target", O_RDWR | O_CREAT | O_EXCL);
            ASSERT_EQ(::ftruncate(target.get(), off_t(shift + row.size)), 0);
            EXPECT_TRUE(copyDataRegions(source.get(), 0, row.size, target.get(), shift, buffer));
            EXPECT_EQ(contents(target.get(), shift, row.size), contents(source.get(), 0, row.size));
            std::vector<FileDataRegion> shifted;
            for (const FileDataRegion& region : regionsOf(source.get(), 0, row.size))
                shifted.push_back({region.start + shift, region.end + shift});
            EXPECT_EQ(regionsOf(target.get(), 0, shift + row.size), shifted);
        }
    }
}

// A part of a file, as a saved byte string is a part of its save file: what lies outside it is
// neither read nor written.
TEST_F(DataCopyTest, APartOfAFileIsCopiedToTheStartOfAnother) {
    const UniqueFd source = sparse("source", 8 * MiB, {{0, MiB}, {3 * MiB, 5 * MiB}, {7 * MiB, 8 * MiB}});
    const UniqueFd target = open("target", O_RDWR | O_CREAT | O_EXCL);
    ASSERT_EQ(::ftruncate(target.get(), off_t(4 * MiB)), 0);
    std::vector<char> buffer(slice);
    EXPECT_TRUE(copyDataRegions(source.get(), 2 * MiB, 6 * MiB, target.get(), 0, buffer));
    EXPECT_EQ(contents(target.get(), 0, 4 * MiB), contents(source.get(), 2 * MiB, 4 * MiB));
    EXPECT_EQ(regionsOf(target.get(), 0, 4 * MiB), (std::vector<FileDataRegion>{{MiB, 3 * MiB}}));
}

enum class Source { file, folder, writeOnly };
enum class Target { file, readOnly, full, limited };

struct RangeRow {
    const char* name;
    Source source;
    Target target;
    std::uint64_t asked;                    // of a source of 1 MiB + 10 bytes
    std::optional<std::uint64_t> shrinkTo;  // the source's size once the first slice is written
    std::uint64_t copied;
    std::optional<DataCopyError::Side> failed;
    int error;
};

constexpr std::uint64_t sourceSize = MiB + 10;
constexpr std::uint64_t limit = 3 * slice + 100;  // a target that takes no more (EFBIG)

const RangeRow ranges[] = {
    {"all of it", Source::file, Target::file, sourceSize, {}, sourceSize, {}, 0},
    {"less than a slice", Source::file, Target::file, 1000, {}, 1000, {}, 0},
    {"more than the source holds", Source::file, Target::file, 2 * MiB, {}, sourceSize, {}, 0},
    {"a source that shrinks while copied",
     Source::file,
     Target::file,
     sourceSize,
     slice + 300,
     slice + 300,
     {},
     0},
    {"a source emptied while copied", Source::file, Target::file, sourceSize, 0, slice, {}, 0},
    {"a source that cannot be read",
     Source::folder,
     Target::file,
     sourceSize,
     {},
     0,
     DataCopyError::Side::read,
     EISDIR},
    {"a source open only to write",
     Source::writeOnly,
     Target::file,
     sourceSize,
     {},
     0,
     DataCopyError::Side::read,
     EBADF},
    {"a target open only to read",
     Source::file,
     Target::readOnly,
     sourceSize,
     {},
     0,
     DataCopyError::Side::write,
     EBADF},
    {"a full target", Source::file, Target::full, sourceSize, {}, 0, DataCopyError::Side::write, ENOSPC},
    {"a target that takes part of a slice, then nothing",
     Source::file,
     Target::limited,
     sourceSize,
     {},
     0,
     DataCopyError::Side::write,
     EFBIG},
};

// From a place in the source to another place in the target, through a buffer smaller than the
// copy: each slice told once, in order, where it lay; a copy that stops early says how far it came.
TEST_F(DataCopyTest, ARangeIsCopiedASliceAtATimeOrItsFailingSideIsTold) {
    constexpr std::uint64_t from = 100;
    constexpr std::uint64_t to = 7;
    for (const RangeRow& row : ranges) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        const UniqueFd file = sparse(name + ".source", from + sourceSize, {{0, from + sourceSize}});
        const UniqueFd source = row.source == Source::folder      ? open(".", O_RDONLY | O_DIRECTORY)
                                : row.source == Source::writeOnly ? open(name + ".source", O_WRONLY)
                                                                  : open(name + ".source", O_RDONLY);
        UniqueFd target = row.target == Target::full ? UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC))
                                                     : open(name + ".target", O_RDWR | O_CREAT | O_EXCL);
        if (row.target == Target::readOnly)
            target = open(name + ".target", O_RDONLY);
        std::optional<testing::FileSizeLimit> limited;
        if (row.target == Target::limited)
            limited.emplace(to + limit);
        ASSERT_TRUE(source && target);
        std::vector<char> buffer(slice);
        std::string told;
        std::uint64_t next = from;
        const DataCopied copied = [&](std::string_view bytes, std::uint64_t at) {
            EXPECT_LE(bytes.size(), slice);
            EXPECT_EQ(at, next);
            next += bytes.size();
            told += bytes;
            if (row.shrinkTo && at == from) {
                EXPECT_EQ(::ftruncate(file.get(), off_t(from + *row.shrinkTo)), 0);
            }
        };
        std::uint64_t result = 0;
        std::optional<DataCopyError> failure;
        try {
            result = copyDataRange(source.get(), from, target.get(), to, row.asked, buffer, copied);
        } catch (const DataCopyError& error) {
            failure = error;
        }
        limited.reset();
        EXPECT_EQ(failure.has_value(), row.failed.has_value());
        if (failure && row.failed) {
            EXPECT_EQ(failure->side(), *row.failed);
            EXPECT_EQ(failure->error(), row.error);
            // What a target took before it failed is the source's, a partial write included.
            if (row.target == Target::limited) {
                EXPECT_EQ(contents(target.get(), to, limit), pattern(from, limit));
            }
            continue;
        }
        EXPECT_EQ(result, row.copied);
        const std::string expected = pattern(from, row.copied);
        EXPECT_EQ(told, expected);
        EXPECT_EQ(contents(target.get(), to, row.copied), expected);
    }
}

}  // namespace
}  // namespace pelko::platform
