// The shut folders a walk opened get their own modes back however the walk leaves them: one by one,
// past the descriptors held (through their place), or all at once when it is cut short.
#include "platform/files/WidenedFolders.h"

#include "platform/files/UniqueFd.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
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

// Modes bind only someone other than root: the walks run unprivileged.
TEST(WidenedFoldersTest, EachFolderLeftGetsItsModeBackPastTheFoldersHeld) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path top(scratch.path().toStdString());
    EXPECT_EQ(pelko::testing::runUnprivileged(top, [&]() -> std::string {
        std::vector<std::string> told;
        WidenedFolders widened(WideningNotes{{}, [&](const std::string& path) { told.push_back(path); }});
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
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path top(scratch.path().toStdString());
    EXPECT_EQ(pelko::testing::runUnprivileged(top, [&]() -> std::string {
        std::vector<std::string> told;
        std::string wrong;
        {
            WidenedFolders widened(WideningNotes{{}, [&](const std::string& path) { told.push_back(path); }});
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

}  // namespace
}  // namespace pelko::platform::testing
