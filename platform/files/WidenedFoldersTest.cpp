// The shut folders a walk opened get their own modes back however the walk leaves them: one by one,
// past the descriptors held (through their place), or all at once when it is cut short.
#include "platform/files/WidenedFolders.h"

#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::platform::testing {
namespace {

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

// A chain of `depth` shut folders "0/1/2/…" under `top`, walked down: each widened and entered.
struct ShutChain {
    std::vector<UniqueFd> folders;  // the folder holding each, the top first
    std::vector<std::string> paths;
    std::vector<std::string> names;

    ShutChain(const fs::path& top, int depth, WidenedFolders& widened) {
        fs::path at = top;
        for (int i = 0; i < depth; ++i) {
            at /= std::to_string(i);
            fs::create_directory(at);
        }
        for (int i = depth; i > 0; --i, at = at.parent_path())
            fs::permissions(at, fs::perms::none);
        folders.emplace_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string path;
        for (int i = 0; i < depth; ++i) {
            const std::string name = std::to_string(i);
            path = path.empty() ? name : path + "/" + name;
            const auto mode = WidenedMode::widen(folders.back().get(), name, S_IRUSR | S_IXUSR);
            if (!mode)
                return;
            widened.enter(folders.back().get(), name, path, *mode);
            paths.push_back(path);
            names.push_back(name);
            folders.emplace_back(::openat(folders.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
    }
};

// What went wrong, or nothing.
std::string mismatch(const std::string& what, long long actual, long long expected) {
    return actual == expected ? std::string()
                              : what + ": " + std::to_string(actual) + ", not " + std::to_string(expected) + "\n";
}

// Runs `body` on a scratch folder of its own as someone whom modes bind (not root): what went
// wrong, or nothing.
std::string unprivileged(const std::function<std::string(const fs::path& top)>& body) {
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return "no scratch folder";
    const fs::path top(scratch.path().toStdString());
    return pelko::testing::runUnprivileged(top, [&] { return body(top); });
}

// Notes that keep what they are told of each folder left, in turn.
WideningNotes keepingTold(std::vector<std::string>& told) {
    return {{}, [&told](const std::string& path) { told.push_back(path); }};
}

// Modes bind only someone other than root: the walks run unprivileged.
TEST(WidenedFoldersTest, EachFolderLeftGetsItsModeBackPastTheFoldersHeld) {
    EXPECT_EQ(unprivileged([](const fs::path& top) -> std::string {
        std::vector<std::string> told;
        WidenedFolders widened(keepingTold(told));
        const int depth = int(WidenedFolders::mostHeld) + 6;
        ShutChain chain(top, depth, widened);
        if (chain.paths.size() != std::size_t(depth))
            return "not widened: " + std::to_string(chain.paths.size());
        std::string wrong = mismatch("the deepest while walked", modeOf(top / chain.paths.back()), 0500);
        for (int i = depth - 1; i >= 0; --i)
            if (!widened.leave(chain.paths[i], chain.folders[i].get(), chain.names[i]))
                wrong += "not put back: " + chain.paths[i] + "\n";
        for (int i = 0; i < depth; ++i) {
            wrong += mismatch(chain.paths[i], modeOf(top / chain.paths[i]), 0);
            fs::permissions(top / chain.paths[i], fs::perms::owner_all);
        }
        if (told != std::vector<std::string>(chain.paths.rbegin(), chain.paths.rend()))
            wrong += "the notes were not told each folder, the deepest first\n";
        return wrong;
    }),
              "");
}

TEST(WidenedFoldersTest, AWalkCutShortPutsBackTheFoldersHeldEvenMoved) {
    EXPECT_EQ(unprivileged([](const fs::path& top) -> std::string {
        std::vector<std::string> told;
        std::string wrong;
        {
            WidenedFolders widened(keepingTold(told));
            ShutChain chain(top, 3, widened);
            if (chain.paths.size() != 3)
                return "not widened: " + std::to_string(chain.paths.size());
            // Moved while the walk is in it: the folder held is still the one put back.
            fs::rename(top / "0", top / "moved");
            widened.leaveUnder("0/1");
            wrong += mismatch("the folder under the one the walk is in", modeOf(top / "moved/1/2"), 0);
            wrong += mismatch("the folder the walk is in", modeOf(top / "moved/1"), 0500);
            if (told != std::vector<std::string>{"0/1/2"})
                wrong += "the notes were told of more than the folder left\n";
        }
        wrong += mismatch("moved once the walk ends", modeOf(top / "moved"), 0);
        fs::permissions(top / "moved", fs::perms::owner_all);
        wrong += mismatch("moved/1 once the walk ends", modeOf(top / "moved/1"), 0);
        if (told != std::vector<std::string>{"0/1/2", "0/1", "0"})
            wrong += "the notes were not told each folder, the deepest first\n";
        for (const char* folder : {"moved/1", "moved/1/2"})
            fs::permissions(top / folder, fs::perms::owner_all);
        return wrong;
    }),
              "");
}

// The record of a widening is what keeps the guest's mode known across a crash: it is written
// while the folder is still shut, and a folder whose widening it refuses stays shut.
TEST(WidenedFoldersTest, TheNotesAreToldBeforeTheModeChangesAndARefusalLeavesTheFolderShut) {
    EXPECT_EQ(unprivileged([](const fs::path& top) -> std::string {
        for (const char* name : {"shut", "refused", "open"})
            fs::create_directory(top / name);
        fs::permissions(top / "shut", fs::perms::none);
        fs::permissions(top / "refused", fs::perms::none);
        std::vector<std::string> told;
        std::string wrong;
        const WideningNotes notes{[&](const std::string& path, WidenedMode&) {
                                      wrong += mismatch(path + " as noted", modeOf(top / path), 0);
                                      told.push_back("before " + path);
                                      return path != "refused";
                                  },
                                  [&](const std::string& path) { told.push_back("after " + path); }};
        const UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        {
            WidenedFolders widened(notes);
            if (widened.widen(folder.get(), "shut", "shut", S_IRUSR | S_IXUSR) != std::optional(true))
                wrong += "the shut folder is not widened\n";
            wrong += mismatch("shut while the walk is in it", modeOf(top / "shut"), 0500);
            const WidenedMode* shut = widened.widening("shut");
            wrong += mismatch("the mode noted of shut", shut ? (long long)shut->before : -1, 0);
            errno = 0;
            if (widened.widen(folder.get(), "refused", "refused", S_IRUSR | S_IXUSR) || errno != EACCES)
                wrong += "a widening the notes refuse is not refused with EACCES\n";
            if (widened.widen(folder.get(), "open", "open", S_IRUSR | S_IXUSR) != std::optional(false))
                wrong += "a folder open already is widened\n";
            for (const char* name : {"refused", "open"})
                if (widened.leave(name, folder.get(), name))
                    wrong += std::string(name) + " is put back, not widened\n";
            widened.leaveRemoved("shut");
            wrong += mismatch("shut once left as removed", modeOf(top / "shut"), 0500);
        }
        wrong += mismatch("refused", modeOf(top / "refused"), 0);
        if (told != std::vector<std::string>{"before shut", "before refused", "after shut"})
            wrong += "the notes were not told before each widening and after each folder left\n";
        fs::permissions(top / "refused", fs::perms::owner_all);
        return wrong;
    }),
              "");
}

// A walk that keeps to a few descriptors holds none of the folders it opened: cut short, it puts
// each back through its place, reached from the walk's top through real folders, and a link swapped
// into a place leads nowhere.
TEST(WidenedFoldersTest, AWalkHoldingNoneCutShortPutsBackThroughThePlacesAndNeverThroughALink) {
    EXPECT_EQ(unprivileged([](const fs::path& top) -> std::string {
        std::vector<std::string> told;
        std::string wrong;
        {
            WidenedFolders widened(keepingTold(told), 0);
            ShutChain chain(top, 4, widened);
            if (chain.paths.size() != 4)
                return "not widened: " + std::to_string(chain.paths.size());
            // The walk is in 0/1/2/3 when 0/1/2 is moved aside and a link to it takes its place.
            fs::permissions(top / "0/1", fs::perms::owner_all);
            fs::rename(top / "0/1/2", top / "0/1/aside");
            fs::create_directory_symlink("aside", top / "0/1/2");
            fs::permissions(top / "0/1", fs::perms::owner_read | fs::perms::owner_exec);
            const auto from = OpenFolder::open(top);
            widened.leaveUnder("", *from);
        }
        wrong += mismatch("0", modeOf(top / "0"), 0);
        fs::permissions(top / "0", fs::perms::owner_all);
        wrong += mismatch("0/1", modeOf(top / "0/1"), 0);
        fs::permissions(top / "0/1", fs::perms::owner_all);
        wrong += mismatch("the folder moved aside", modeOf(top / "0/1/aside"), 0500);
        wrong += mismatch("the folder in the one moved aside", modeOf(top / "0/1/aside/3"), 0500);
        if (told != std::vector<std::string>{"0/1/2/3", "0/1/2", "0/1", "0"})
            wrong += "the notes were not told each folder, the deepest first\n";
        for (const char* folder : {"0/1/aside", "0/1/aside/3"})
            fs::permissions(top / folder, fs::perms::owner_all);
        return wrong;
    }),
              "");
}

}  // namespace
}  // namespace pelko::platform::testing
