// A tree nested about as deep as a path goes (about 2,000 folders of one-letter names), some of its
// folders shut to their owner: whether the guest made it or it was left in the working copy where
// the disk has nothing, the guest starts and resumes as an ordinary user who may hold 1,024
// descriptors, the guest's tree comes back with its modes, a change deep in it reaches the disk,
// and what the disk lacks goes.
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

// Deeper than the descriptors a process may hold, a folder of the chain is shut (000) and one
// below it read-only (500).
mode_t shutNowAndThen(int level) {
    return level == 1100 ? 0000 : level == 1600 ? 0500 : 0700;
}

mode_t openThroughout(int) {
    return 0700;
}

struct DeepTreeRow {
    const char* name;
    // The guest makes the chain "d" in its home on its first run.
    bool guestsOwn;
    // Before the first start and every later one, the working copy holds a chain "d" of a new
    // name, which the disk never had.
    bool leftover;
    // The mode of each folder of the chains, from level 1 down.
    mode_t (*levelMode)(int);
    // At every later run, the guest writes a file at the bottom of its chain. Only through folders
    // open throughout: looking through shut ones opens them for a moment, which the guest's watches
    // tell (and the write-back then reads the whole tree below), so only the watch on the deepest
    // folder would not be put to the test.
    bool writesDeepDown = false;
};

const DeepTreeRow deepTreeRows[] = {
    {"LeftInTheWorkingCopyWhereTheDiskHasNothing", false, true, shutNowAndThen},
    {"TheGuestsOwn", true, false, shutNowAndThen},
    {"TheGuestsOwnWrittenDeepDown", true, false, openThroughout, true},
};

void PrintTo(const DeepTreeRow& row, std::ostream* out) {
    *out << row.name;
}

class GuestRuntimeDeepTreeTest : public ::testing::TestWithParam<DeepTreeRow> {};

std::string chainPath(const std::string& top, int levels) {
    std::string path = top;
    for (int level = 0; level < levels; ++level)
        path += "/d";
    return path;
}

// The relative path's folders, as deep as a relative path of about 4,000 bytes goes below it.
int levelsBelow(const std::string& relative) {
    return int(4000 - relative.size()) / 2;
}

std::string plantLeftover(const fs::path& root, mode_t (*levelMode)(int), const std::string& name) {
    fs::create_directories(root / name);
    const int levels = levelsBelow(name);
    if (!pelko::testing::makeFolderChain(root / name, levels, "d"))
        return "The leftover chain cannot be made.\n";
    pelko::testing::setFolderChainModes(root / name, "d", levelMode);
    return "";
}

fs::path homeOf(const fs::path& root) {
    fs::path home;
    for (const auto& entry : fs::directory_iterator(root / "Users"))
        home = entry.path();
    return home;
}

// What is amiss with the guest's chain in the working copy and on the disk; empty when it is as the
// guest left it, with the files `written` at its bottom. The bottom is handed to `atTheBottom`.
std::string chainFindings(const DeepTreeRow& row, const fs::path& root, const fs::path& disk,
                          const std::vector<std::string>& written, const std::string& when,
                          const std::function<void(int)>& atTheBottom = {}) {
    std::ostringstream findings;
    const fs::path home = homeOf(root);
    const std::string relativeHome = "Users/" + home.filename().string();
    const int levels = levelsBelow(relativeHome);
    std::vector<std::string> missing;
    const auto modes = pelko::testing::folderChainModes(home, "d", [&](int bottom) {
        for (const std::string& name : written)
            if (struct stat status{}; ::fstatat(bottom, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                missing.push_back(name);
        if (atTheBottom)
            atTheBottom(bottom);
    });
    if (int(modes.size()) != levels)
        findings << when << ": the working copy holds " << modes.size() << " of " << levels << " levels.\n";
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i] != row.levelMode(int(i) + 1))
            findings << when << ": level " << i + 1 << " has mode " << std::oct << modes[i] << std::dec
                     << ".\n";
    for (const std::string& name : missing)
        findings << when << ": the working copy lacks " << name << " at the bottom.\n";
    const auto index = platform::GuestDiskStore(disk).currentIndex();
    const std::string bottom = chainPath(relativeHome, levels);
    const auto deepest = index.find(bottom);
    if (deepest == index.end() || deepest->second.mode != row.levelMode(levels))
        findings << when << ": the disk does not hold the deepest folder with its mode.\n";
    for (const std::string& name : written)
        if (!index.contains(bottom + "/" + name))
            findings << when << ": the disk does not hold " << name << " at the bottom.\n";
    return findings.str();
}

TEST_P(GuestRuntimeDeepTreeTest, TheGuestStartsItsTreeComesBackAndWhatTheDiskLacksGoes) {
    const DeepTreeRow& row = GetParam();
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(
        scratch,
        [&]() -> std::string {
            const GuestOptions options = guestOptionsIn(scratch, 64 << 20);
            const fs::path disk = *options.disk;
            const fs::path save = scratch / "suspend.vzvmsave";
            const fs::path otherSave = scratch / "other.vzvmsave";
            // A chain the disk lacks goes from a working copy that does not come from the disk's
            // current state (a first start, one made anew); in the guest's own working copy it is
            // the guest's newest state, which the start keeps.
            const auto leftoverFindings = [&](const std::string& when, const std::string& name,
                                              bool kept) -> std::string {
                struct stat status {};
                const bool there = ::lstat((options.root / name).c_str(), &status) == 0;
                if (there == kept)
                    return "";
                return when + (kept ? ": the guest's own chain " + name + " is gone.\n"
                                    : ": the leftover the disk lacks is still there.\n");
            };

            std::string found;
            std::vector<std::string> written;
            if (row.leftover) {
                fs::create_directories(options.root);
                found += plantLeftover(options.root, row.levelMode, "Leftover");
            }
            try {
                GuestRuntime guest(options);
                if (row.guestsOwn) {
                    const fs::path home = homeOf(options.root);
                    if (!pelko::testing::makeFolderChain(
                            home, levelsBelow("Users/" + home.filename().string()), "d"))
                        found += "The guest's chain cannot be made.\n";
                    pelko::testing::setFolderChainModes(home, "d", row.levelMode);
                    written.push_back("bottom");
                }
                guest.saveState(save);
            } catch (const std::exception& error) {
                return found + "first start: " + error.what() + "\n";
            }
            if (row.leftover)
                found += leftoverFindings("first start", "Leftover", false);
            if (row.guestsOwn)
                found += chainFindings(row, options.root, disk, written, "first run");

            const auto cycle = [&](const std::string& when, bool resume, bool emptyCopy) -> std::string {
                std::string cycleFound;
                if (emptyCopy) {
                    const auto parent = platform::OpenFolder::open(scratch);
                    if (const int error = parent->remove("root"))
                        return when + ": the working copy cannot be removed: " + std::strerror(error) + "\n";
                }
                const std::string leftover = emptyCopy ? "StrayInANewCopy" : "KeptInTheGuestsCopy";
                if (row.leftover)
                    cycleFound += plantLeftover(options.root, row.levelMode, leftover);
                GuestOptions started = options;
                if (resume)
                    started.restore = save;
                try {
                    GuestRuntime guest(started);
                    if (row.leftover)
                        cycleFound += leftoverFindings(when, leftover, !emptyCopy);
                    if (row.writesDeepDown) {
                        platform::UniqueFd bottom;
                        cycleFound += chainFindings(row, options.root, disk, written, when, [&](int folder) {
                            bottom = platform::UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
                        });
                        // What the look opened and shut again is written back first, so that only
                        // the bottom folder's own watch can tell the change below.
                        guest.saveState(otherSave);
                        const std::string name = "written-" + std::to_string(written.size());
                        std::ofstream(fs::path("/proc/self/fd") / std::to_string(bottom.get()) / name)
                            << "the guest's words";
                        written.push_back(name);
                    }
                    guest.saveState(otherSave);
                } catch (const std::exception& error) {
                    return cycleFound + when + ": " + error.what() + "\n";
                }
                if (row.guestsOwn)
                    cycleFound += chainFindings(row, options.root, disk, written, when + ", stopped");
                return cycleFound;
            };
            // Into the working copy the guest left and into an empty one; a start and a resume
            // bring the tree back the same way.
            found += cycle("suspend and resume", true, false);
            found += cycle("start into an empty working copy", false, true);
            // Handed back open, so that the temporary folder goes.
            if (const auto parent = platform::OpenFolder::open(scratch))
                parent->remove("root");
            return found;
        },
        1024);
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Trees, GuestRuntimeDeepTreeTest, ::testing::ValuesIn(deepTreeRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
