// A widened mode is put back only on the entry widened, as long as it keeps the widened mode: never
// on a folder outside through a link swapped into its place, nor on another folder put there.
#include "platform/files/WidenedMode.h"

#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace pelko::platform::testing {
namespace {

enum class Meanwhile { nothing, modeChanged, swappedForLink, swappedForFolder };

struct PutBackRow {
    const char* name;
    Meanwhile meanwhile;
    // Whether the put-back goes through a descriptor held since the widening or the folder's entry.
    bool held;
    bool putBack;
    // The modes after: the folder widened, and the folder outside.
    mode_t widenedFolder;
    mode_t outside;
};

const PutBackRow putBackRows[] = {
    {"UnchangedByEntry", Meanwhile::nothing, false, true, 0277, 0755},
    {"UnchangedHeld", Meanwhile::nothing, true, true, 0277, 0755},
    {"ModeChangedByEntry", Meanwhile::modeChanged, false, false, 0700, 0755},
    {"ModeChangedHeld", Meanwhile::modeChanged, true, false, 0700, 0755},
    {"SwappedForLinkByEntry", Meanwhile::swappedForLink, false, false, 0777, 0777},
    {"SwappedForLinkHeld", Meanwhile::swappedForLink, true, true, 0277, 0777},
    {"SwappedForFolderByEntry", Meanwhile::swappedForFolder, false, false, 0777, 0777},
};

class WidenedModeTest : public ::testing::TestWithParam<PutBackRow> {};

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

TEST_P(WidenedModeTest, PutsBackOnlyOnTheEntryWidened) {
    const PutBackRow& row = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path top(scratch.path().toStdString());
    const fs::path shut = top / "shut";
    const fs::path aside = top / "aside";
    const fs::path outside = top / "outside";
    fs::create_directory(shut);
    fs::create_directory(outside);
    // The folder outside has the widened mode too: only its identity tells it apart.
    ::chmod(outside.c_str(),
            row.meanwhile == Meanwhile::nothing || row.meanwhile == Meanwhile::modeChanged ? 0755 : 0777);
    struct stat status {};
    ASSERT_EQ(::lstat(shut.c_str(), &status), 0);
    const WidenedMode widened{status.st_dev, status.st_ino, 0277, 0777};
    ::chmod(shut.c_str(), 0777);
    const UniqueFd held(::open(shut.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);

    switch (row.meanwhile) {
        case Meanwhile::nothing:
            break;
        case Meanwhile::modeChanged:
            ::chmod(shut.c_str(), 0700);
            break;
        case Meanwhile::swappedForLink:
            fs::rename(shut, aside);
            fs::create_directory_symlink(outside, shut);
            break;
        case Meanwhile::swappedForFolder:
            fs::rename(shut, aside);
            fs::rename(outside, shut);
            fs::create_directory_symlink(shut, outside);
            break;
    }
    const UniqueFd topFolder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool putBack = row.held ? widened.putBack(held.get()) : widened.putBackAt(topFolder.get(), "shut");
    EXPECT_EQ(putBack, row.putBack);
    const bool swapped =
        row.meanwhile == Meanwhile::swappedForLink || row.meanwhile == Meanwhile::swappedForFolder;
    EXPECT_EQ(modeOf(swapped ? aside : shut), row.widenedFolder);
    EXPECT_EQ(modeOf(row.meanwhile == Meanwhile::swappedForFolder ? shut : outside), row.outside);
}

INSTANTIATE_TEST_SUITE_P(Swaps, WidenedModeTest, ::testing::ValuesIn(putBackRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the file system keeps no birth time, an entry made since in a deleted one's inode has its
// number, kind and place: the handle, which holds the inode's generation, alone tells them apart.
// An entry whose handle is not the recorded one keeps its mode; a widening that recorded none is
// put back by the inode alone, as before handles were recorded.
TEST(WidenedModeHandleTest, PutsBackOnlyOnTheEntryItsHandleNames) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path top(scratch.path().toStdString());
    const UniqueFd topFolder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::ofstream(top / "other.txt") << "another entry";
    const std::string otherHandle = WidenedMode::handleOf(topFolder.get(), "other.txt");
    struct Row {
        const char* name;
        // The handle recorded: the entry's own, another entry's, none.
        enum class Handle { own, another, none } handle;
        bool putBack;
    };
    const Row rows[] = {
        {"its own handle", Row::Handle::own, true},
        {"another entry's handle", Row::Handle::another, false},
        {"no handle recorded", Row::Handle::none, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path note = top / "note.txt";
        std::ofstream(note) << "the guest's words";
        // Widened from write-only as a commit widens it to read it.
        ::chmod(note.c_str(), 0600);
        struct stat status {};
        ASSERT_EQ(::lstat(note.c_str(), &status), 0);
        WidenedMode widened{status.st_dev, status.st_ino, 0200, 0600, 0, S_IFREG,
                            WidenedMode::handleOf(topFolder.get(), "note.txt")};
        if (widened.handle.empty())
            GTEST_SKIP() << "the file system gives no handles";
        EXPECT_NE(widened.handle, otherHandle);
        if (row.handle == Row::Handle::another)
            widened.handle = otherHandle;
        if (row.handle == Row::Handle::none)
            widened.handle.clear();
        EXPECT_EQ(widened.putBackAt(topFolder.get(), "note.txt"), row.putBack);
        EXPECT_EQ(modeOf(note), row.putBack ? mode_t(0200) : mode_t(0600));
        fs::remove(note);
    }
}

// Only owner permissions added, and nothing else changed, is a widening: a pair of modes from a
// record of someone else's making is told apart by it.
TEST(WidenedModeKindTest, AWideningAddsOwnerPermissionsAndChangesNothingElse) {
    struct Row {
        mode_t before;
        mode_t widened;
        bool ownerWidening;
    };
    const Row rows[] = {
        {0000, 0700, true},  {0000, 0500, true},   {0055, 0755, true},  {04000, 04400, true},
        {0644, 0644, false}, {06777, 0644, false}, {0000, 0755, false}, {0600, 0644, false},
        {0644, 0600, false}, {0000, 04700, false}, {0700, 0000, false}, {01000, 0700, false},
    };
    for (const Row& row : rows) {
        std::ostringstream trace;
        trace << std::oct << row.before << " to " << row.widened;
        SCOPED_TRACE(trace.str());
        EXPECT_EQ((WidenedMode{1, 2, row.before, row.widened}.isOwnerWidening()), row.ownerWidening);
    }
}

}  // namespace
}  // namespace pelko::platform::testing
