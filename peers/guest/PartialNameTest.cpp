// The hidden names of the agent's partial entries: what a writer that ended left is removed, and
// nothing else: not what a live process writes, not a name that only looks like ours, not another
// user's entry, and never what a link leads to.
#include "peers/guest/PartialName.h"

#include "platform/files/FileNameFit.h"
#include "platform/testing/LongFileNames.h"
#include "platform/text/WellFormedUTF8.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest {
namespace {

// A process id that no process holds any more: a child's, once it has ended and been reaped.
pid_t endedProcess() {
    // Lays out folders of partial entries and checks which of them PartialName::removeLeftovers
    // takes. The table test pairs names, built from the ids of an ended child, the parent and this
    // process, with the expected outcome, and compares both the folder and the returned list with
    // it. The other two tests take their names from forUpload and look for the entry once the
    // object holding the name is gone. The child must be reaped before its id is used: until then
    // kill(pid, 0) still finds it and its entries would count as being written.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

enum class Kind { file, folder, link, fifo };

// `removed` is the expected outcome, and `what` names the row in a failure. A row with
// ownedByOthers set is given to another user after it is made.
struct LeftoverRow {
    const char* what;
    std::string name;
    Kind kind;
    bool removed;
    bool ownedByOthers = false;
};

// The parent stands for a running process, as it normally waits for this one to end. The serials
// differ from row to row, so that no two entries share a name though many share a process id.
std::vector<LeftoverRow> leftoverRows() {
    const std::string ended = std::to_string(endedProcess());
    const std::string running = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    // Several rows sit on an edge of the parser. In ".a.partial-1-2.partial-<pid>-21" the last
    // mark counts, so the writer is <pid> and not 1. The overlong serial has 21 digits where 20
    // are allowed. ".partial-<pid>-31" has its mark at position 0, while at least 2 is needed for
    // a dot and one byte of name.
    return {
        {"a move's file copy", ".pelkovm-move-" + ended + "-17", Kind::file, true},
        {"a move's folder copy", ".pelkovm-move-" + ended + "-18", Kind::folder, true},
        {"a move's copy of a link", ".pelkovm-move-" + ended + "-19", Kind::link, true},
        {"an upload", ".report.pdf.partial-" + ended + "-20", Kind::file, true},
        {"an upload of a name with the mark", ".a.partial-1-2.partial-" + ended + "-21", Kind::file, true},
        {"an upload of this process that no writer holds", ".x.partial-" + self + "-22", Kind::file, true},
        {"a move of a running process", ".pelkovm-move-" + running + "-23", Kind::folder, false},
        {"an upload of a running process", ".x.partial-" + running + "-24", Kind::file, false},
        {"an upload's name on a folder", ".x.partial-" + ended + "-25", Kind::folder, false},
        {"an upload's name on a link", ".y.partial-" + ended + "-26", Kind::link, false},
        {"an upload's name on a FIFO", ".z.partial-" + ended + "-27", Kind::fifo, false},
        {"another user's move", ".pelkovm-move-" + ended + "-28", Kind::file, false, true},
        {"the old name without a process", ".pelkovm-move-12345", Kind::file, false},
        {"the old upload name", ".x.partial-12345", Kind::file, false},
        {"a process with a leading zero", ".pelkovm-move-0" + ended + "-29", Kind::file, false},
        {"no serial", ".pelkovm-move-" + ended + "-", Kind::file, false},
        {"a serial that is no number", ".pelkovm-move-" + ended + "-3x", Kind::file, false},
        {"a serial longer than any", ".pelkovm-move-" + ended + "-184467440737095516150", Kind::file, false},
        {"not hidden", "pelkovm-move-" + ended + "-30", Kind::file, false},
        {"an upload without a name", ".partial-" + ended + "-31", Kind::file, false},
        {"an upload not hidden", "x.partial-" + ended + "-32", Kind::file, false},
        {"something after the serial", ".pelkovm-move-" + ended + "-33.txt", Kind::file, false},
    };
}

// Both the link and the link inside the folder lead to `outside`, so a removal that followed
// either would reach the file kept there.
void make(const fs::path& path, Kind kind, const fs::path& outside) {
    switch (kind) {
        case Kind::file:
            std::ofstream(path) << "partial";
            break;
        case Kind::folder:
            fs::create_directory(path);
            // Something inside makes the folder impossible to remove with a single rmdir, so the
            // removal has to go through its contents.
            std::ofstream(path / "inside.txt") << "partial";
            // A link within leads to the outside folder: removing the copy never goes there.
            fs::create_directory_symlink(outside, path / "out");
            break;
        case Kind::link:
            fs::create_directory_symlink(outside, path);
            break;
        case Kind::fifo:
            ::mkfifo(path.c_str(), 0600);
            break;
    }
}

TEST(PartialName, RemovesWhatAnEndedWriterLeftAndNothingElse) {
    QTemporaryDir scratch;
    const fs::path folder = fs::path(scratch.path().toStdString()) / "folder";
    const fs::path outside = fs::path(scratch.path().toStdString()) / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "outside";
    // Called once and kept: each call forks a new child, so a second table would carry another
    // process id and its names would not match the entries on disk.
    const auto rows = leftoverRows();
    for (const auto& row : rows) {
        make(folder / row.name, row.kind, outside);
        if (row.ownedByOthers) {
            // lchown changes the entry itself even if it is a link. Giving a file away takes
            // privileges, so without them the test stops here rather than check a row that was
            // never set up.
            ASSERT_EQ(::lchown((folder / row.name).c_str(), 65534, 65534), 0);
        }
    }
    // One that this process writes right now.
    const auto live = PartialName::forMove();
    // This name carries our own process id, like the "-22" row that is removed; only the living
    // PartialName makes the difference, so it has to outlast the removal below.
    make(folder / live.name(), Kind::folder, outside);

    const auto opened = platform::OpenFolder::open(folder);
    ASSERT_TRUE(opened);
    auto removed = PartialName::removeLeftovers(*opened);
    // Folder entries come in no set order, and binary_search needs a sorted list.
    std::sort(removed.begin(), removed.end());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // symlink_status looks at the link itself. Following it would report on the outside
        // folder, which exists whether or not the link was removed.
        EXPECT_EQ(!fs::exists(fs::symlink_status(folder / row.name)), row.removed);
        EXPECT_EQ(std::binary_search(removed.begin(), removed.end(), row.name), row.removed);
    }
    EXPECT_TRUE(fs::exists(folder / live.name() / "inside.txt"));
    // Still there only if neither the link row nor the links inside the folder copies were
    // followed.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(PartialName, ANameEndsBeingWrittenWithItsWriter) {
    QTemporaryDir scratch;
    const fs::path folder = scratch.path().toStdString();
    std::string name;
    {
        // The inner block sets the lifetime: while it lasts the name is registered and the entry
        // stays, and at its end the destructor takes the name off the list. The same call on the
        // same folder then removes the file.
        const auto upload = PartialName::forUpload("notes.txt");
        name = upload.name();
        EXPECT_TRUE(name.starts_with(".notes.txt.partial-" + std::to_string(::getpid()) + "-")) << name;
        std::ofstream(folder / name) << "partial";
        EXPECT_TRUE(PartialName::removeLeftovers(*platform::OpenFolder::open(folder)).empty());
    }
    EXPECT_EQ(PartialName::removeLeftovers(*platform::OpenFolder::open(folder)),
              std::vector<std::string>{name});
}

// However long the file's own name, its partial's fits in a file name, is text when the name is,
// is told apart from another writer's of the same name, and is found once its writer has ended.
TEST(PartialName, AnUploadOfAnyNameHasAPartialNameThatFits) {
    for (const auto& [what, fileName] : pelko::testing::longFileNames()) {
        SCOPED_TRACE(what);
        QTemporaryDir scratch;
        const fs::path folder = scratch.path().toStdString();
        std::string written;
        {
            // Both writers are alive at once with the same file name, so only the random part of
            // the tag can tell them apart.
            const auto first = PartialName::forUpload(fileName);
            const auto second = PartialName::forUpload(fileName);
            written = first.name();
            EXPECT_LE(written.size(), platform::maxFileNameBytes);
            EXPECT_TRUE(platform::isWellFormedUTF8(written)) << written;
            // The tail takes at most 9 bytes of mark, 10 of process id, a dash and 20 of serial,
            // 40 in all, so the first 100 bytes of a long name have to survive the cut. substr
            // counts bytes, not characters.
            EXPECT_TRUE(written.starts_with("." + fileName.substr(0, 100))) << written;
            EXPECT_NE(written, second.name());
            // Creating the file has the file system itself confirm that the name is accepted; the
            // removal below needs the file to exist.
            ASSERT_TRUE(std::ofstream(folder / written) << "partial") << written;
        }
        // The second writer never made a file, so only the first one's name can be listed.
        EXPECT_EQ(PartialName::removeLeftovers(*platform::OpenFolder::open(folder)),
                  std::vector<std::string>{written});
    }
}

}  // namespace
}  // namespace pelko::guest
