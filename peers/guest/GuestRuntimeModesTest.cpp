// The modes a guest gives its own files and folders are the guest's: as an ordinary user (whom
// modes bind), a folder it shut (000, 100, 200, 300, 500), a file of mode 000 or its home of mode
// 000 come back as they were after a stop and a start and after a suspend and a resume, into the
// working copy the guest left or into an empty one, and the guest starts every time.
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/CaseName.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using pelko::testing::fileContents;

namespace pelko::guest::testing {
namespace {

struct ModeRow {
    const char* name;
    // Relative to the guest's home ("" for the home itself); a folder holds "inner.txt".
    const char* entry;
    bool folder;
    mode_t mode;
};

const ModeRow modeRows[] = {
    {"FolderShut", "Private", true, 0000},        {"FolderSearchOnly", "Private", true, 0100},
    {"FolderWriteOnly", "Private", true, 0200},   {"FolderWriteAndSearch", "Private", true, 0300},
    {"FolderReadOnly", "Private", true, 0500},    {"FileShut", "note.txt", false, 0000},
    {"TheHomeShut", "", true, 0000},              {"NestedShutFolders", "Private/Deeper", true, 0000},
};

class GuestRuntimeModesTest : public ::testing::TestWithParam<ModeRow> {};

// What is amiss with the entry in the working copy and the disk; empty when it is as the guest
// left it.
std::string entryFindings(const ModeRow& row, const fs::path& root, const fs::path& disk, const std::string& when) {
    std::ostringstream findings;
    const fs::path users = root / "Users";
    fs::path home;
    for (const auto& entry : fs::directory_iterator(users))
        home = entry.path();
    const std::string relativeHome = "Users/" + home.filename().string();
    const std::string relative = std::string(row.entry).empty() ? relativeHome : relativeHome + "/" + row.entry;
    const fs::path entry = root / relative;
    // Opened for a moment to look, from the top down, as the guest would open it again; then
    // shut as it was, deepest first.
    std::vector<std::pair<fs::path, mode_t>> opened;
    std::vector<fs::path> steps;
    for (fs::path step = entry; step != root; step = step.parent_path())
        steps.insert(steps.begin(), step);
    for (const fs::path& step : steps) {
        struct stat before {};
        if (::lstat(step.c_str(), &before) != 0)
            break;
        opened.emplace_back(step, before.st_mode & 07777);
        ::chmod(step.c_str(), S_ISDIR(before.st_mode) ? 0700 : 0600);
    }
    if (opened.size() != steps.size())
        findings << when << ": " << relative << " is missing.\n";
    else if (opened.back().second != row.mode)
        findings << when << ": " << relative << " has mode " << std::oct << opened.back().second << " rather than "
                 << row.mode << std::dec << ".\n";
    const auto index = platform::GuestDiskStore(disk).currentIndex();
    const auto indexed = index.find(relative);
    if (indexed == index.end() || indexed->second.mode != row.mode)
        findings << when << ": the disk does not hold " << relative << " with its mode.\n";
    const std::string file = row.folder ? relative + "/inner.txt" : relative;
    if (!index.contains(file))
        findings << when << ": the disk does not hold " << file << ".\n";
    const std::string text = fileContents(root / file);
    if (text != "the guest's words")
        findings << when << ": " << file << " holds '" << text << "'.\n";
    for (auto it = opened.rbegin(); it != opened.rend(); ++it)
        ::chmod(it->first.c_str(), it->second);
    return findings.str();
}

TEST_P(GuestRuntimeModesTest, TheGuestsModesComeBackAndTheGuestStarts) {
    const ModeRow& row = GetParam();
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(scratch, [&]() -> std::string {
        const GuestOptions options = guestOptionsIn(scratch, 16 << 20);
        const fs::path disk = *options.disk;
        const fs::path save = scratch / "suspend.vzvmsave";
        const fs::path otherSave = scratch / "other.vzvmsave";

        // The guest makes its entry, gives it its mode, and is suspended.
        {
            GuestRuntime guest(options);
            fs::path home;
            for (const auto& entry : fs::directory_iterator(options.root / "Users"))
                home = entry.path();
            const fs::path entry = std::string(row.entry).empty() ? home : home / row.entry;
            fs::create_directories(row.folder ? entry : entry.parent_path());
            std::ofstream(row.folder ? entry / "inner.txt" : entry) << "the guest's words";
            ::chmod(entry.c_str(), row.mode);
            if (fs::path(row.entry).has_parent_path())
                ::chmod(entry.parent_path().c_str(), row.mode);
            guest.saveState(save);
        }
        std::string found = entryFindings(row, options.root, disk, "suspended");
        const auto cycle = [&](const std::string& when, bool resume, bool emptyCopy) {
            if (emptyCopy) {
                const auto parent = platform::OpenFolder::open(scratch);
                if (const int error = parent->remove("root"))
                    return when + ": the working copy cannot be removed: " + std::to_string(error) + "\n";
            }
            GuestOptions started = options;
            if (resume)
                started.restore = save;
            // A folder the guest can write to but not read (300) still takes what it drops in.
            const bool dropsIn = row.folder && (row.mode & 0300) == 0300 && !std::string(row.entry).empty();
            std::string relativeDrop;
            try {
                GuestRuntime guest(started);
                if (dropsIn) {
                    fs::path home;
                    for (const auto& entry : fs::directory_iterator(options.root / "Users"))
                        home = entry.path();
                    std::ofstream(home / row.entry / ("dropped-" + when)) << "dropped";
                    relativeDrop = "Users/" + home.filename().string() + "/" + row.entry + "/dropped-" + when;
                }
                guest.saveState(otherSave);
            } catch (const std::exception& error) {
                return when + ": " + error.what() + "\n";
            }
            std::string found = entryFindings(row, options.root, disk, when);
            if (dropsIn && !platform::GuestDiskStore(disk).currentIndex().contains(relativeDrop))
                found += when + ": the disk does not hold " + relativeDrop + ".\n";
            return found;
        };
        found += cycle("stop and start", false, false);
        found += cycle("suspend and resume", true, false);
        found += cycle("start into an empty working copy", false, true);
        found += cycle("resume into an empty working copy", true, true);
        // Handed back open, so that the temporary folder goes.
        if (const auto parent = platform::OpenFolder::open(scratch))
            parent->remove("root");
        return found;
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, GuestRuntimeModesTest, ::testing::ValuesIn(modeRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
