// A shut folder held open by a commit's walk or by the watcher, which a guest program then renames,
// moves or deletes before the guest is killed: the next start gives the very folder its mode back
// wherever it stands now, and a new folder made at the old path keeps its own.
#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using pelko::testing::modeOf;
using pelko::testing::writeFile;

namespace pelko::platform::testing {
namespace {

enum class Holder { commitWalk, watcher };
enum class GuestStep { renamed, movedToAnotherFolder, replacedByANewFolder };

struct MovedRow {
    const char* name;
    Holder holder;
    GuestStep step;
    // Where the guest's folder stands after its step, and the mode it is to have after the start.
    const char* after;
    mode_t mode;
};

constexpr mode_t shut = 0000;
constexpr mode_t newFolderMode = 0750;

const MovedRow movedRows[] = {
    {"CommitRenamed", Holder::commitWalk, GuestStep::renamed, "Renamed", shut},
    {"CommitMoved", Holder::commitWalk, GuestStep::movedToAnotherFolder, "Elsewhere/Private", shut},
    {"CommitReplaced", Holder::commitWalk, GuestStep::replacedByANewFolder, "Private", newFolderMode},
    {"WatcherRenamed", Holder::watcher, GuestStep::renamed, "Renamed", shut},
    {"WatcherMoved", Holder::watcher, GuestStep::movedToAnotherFolder, "Elsewhere/Private", shut},
    {"WatcherReplaced", Holder::watcher, GuestStep::replacedByANewFolder, "Private", newFolderMode},
};

// A commit of the guest's rewritten file, killed (SIGKILL) at its first write of file bytes into
// the disk while its walk holds "Private" open: the disk's bytes start at half its size, which the
// child may not write past.
void killCommitHolding(const fs::path& disk, const fs::path& root) {
    const fs::path folder = root / "Private";
    ::chmod(folder.c_str(), 0700);
    writeFile(folder / "big.bin", std::string(1 << 20, 'b'));
    ::chmod(folder.c_str(), shut);
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
        const rlimit size{16 << 20, 16 << 20};
        ::setrlimit(RLIMIT_FSIZE, &size);
        try {
            GuestDiskStore(disk).commit(root);
        } catch (...) {
        }
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
}

// The watcher's way of holding a shut folder to watch it: noted through the disk's keeper, opened,
// and the guest killed (SIGKILL) while it is.
void killWatcherHolding(const fs::path& disk, const fs::path& root) {
    const pid_t child = ::fork();
    if (child == 0) {
        GuestDiskStore store(disk);
        const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const WideningNotes notes = store.widenedNotes().asNotes();
        if (WidenedMode::widen(top, "Private", S_IRUSR | S_IXUSR, notes.noting("Private")))
            ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    ::waitpid(child, nullptr, 0);
}

// What a guest program does with the folder while it is held open (mode 0500).
void takeGuestStep(const fs::path& root, GuestStep step) {
    const fs::path folder = root / "Private";
    switch (step) {
        case GuestStep::renamed:
            fs::rename(folder, root / "Renamed");
            break;
        case GuestStep::movedToAnotherFolder:
            // A folder moved to another takes a new "..", which its own mode must allow; the guest
            // program leaves the mode as it found it.
            ::chmod(folder.c_str(), 0700);
            fs::rename(folder, root / "Elsewhere/Private");
            ::chmod((root / "Elsewhere/Private").c_str(), 0500);
            break;
        case GuestStep::replacedByANewFolder:
            ::chmod(folder.c_str(), 0700);
            fs::remove_all(folder);
            fs::create_directory(folder);
            ::chmod(folder.c_str(), newFolderMode);
            break;
    }
}

std::string findingsOf(const MovedRow& row) {
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return "no scratch folder";
    const fs::path top(scratch.path().toStdString());
    return pelko::testing::runUnprivileged(top, [&]() -> std::string {
        std::ostringstream out;
        const fs::path disk = top / "disk.img";
        std::ofstream(disk, std::ios::binary).close();
        fs::resize_file(disk, 64 << 20);
        const fs::path root = top / "copy";
        writeFile(root / "Private/big.bin", std::string(1 << 20, 'a'));
        fs::create_directories(root / "Elsewhere");
        ::chmod((root / "Private").c_str(), shut);
        GuestDiskStore(disk).commit(root);

        if (row.holder == Holder::commitWalk)
            killCommitHolding(disk, root);
        else
            killWatcherHolding(disk, root);
        if (modeOf(root / "Private") != 0500)
            out << "the folder was not held open when the guest was killed; ";
        takeGuestStep(root, row.step);

        GuestDiskStore store(disk);
        store.checkOut(root);
        const fs::path after = root / row.after;
        if (modeOf(after) != row.mode)
            out << "'" << row.after << "' has mode " << std::oct << modeOf(after) << std::dec
                << " after the start; ";
        const auto index = store.currentIndex();
        const auto known = index.find(row.after);
        if (known == index.end())
            out << "the disk does not hold '" << row.after << "'; ";
        else if (known->second.mode != row.mode)
            out << "the disk holds '" << row.after << "' with mode " << std::oct << known->second.mode
                << std::dec << "; ";
        if (fs::exists(fs::symlink_status(guestDiskWidenedRecord(disk))))
            out << "the record stays; ";
        // Opened again for the temporary folder's removal.
        ::chmod(after.c_str(), 0700);
        return out.str();
    });
}

class GuestDiskWidenedMovedTest : public ::testing::TestWithParam<MovedRow> {};

TEST_P(GuestDiskWidenedMovedTest, TheNextStartGivesTheVeryFolderItsModeWhereverItStands) {
    EXPECT_EQ(findingsOf(GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(GuestSteps, GuestDiskWidenedMovedTest, ::testing::ValuesIn(movedRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform::testing
