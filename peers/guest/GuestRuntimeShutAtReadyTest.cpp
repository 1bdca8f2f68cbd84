// Folders the guest shut (000) read shut from the moment the guest is ready: whatever the start
// opens to read or watch them (its watches, the first write-back of a working copy it kept) it
// does before, so a poller of their modes, as an ordinary user whom modes bind, never sees one
// widened after a start over the working copy the guest left, whether the guest stopped or was cut
// short. The first write-back still stores what the guest left unstored.
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct ShutRow {
    const char* name;
    // The guest's first run ends without a stop (its process killed) after its shut folders were
    // written back and one more file was written: the next start keeps the working copy and
    // stores that file with its first write-back.
    bool cutShort;
};

const ShutRow shutRows[] = {
    {"AfterACleanStop", false},
    {"AfterACrash", true},
};

class GuestRuntimeShutAtReadyTest : public ::testing::TestWithParam<ShutRow> {};

constexpr int shutFolders = 16;
constexpr int filesInEach = 200;

fs::path homeOf(const fs::path& root) {
    fs::path home;
    for (const auto& entry : fs::directory_iterator(root / "Users"))
        home = entry.path();
    return home;
}

// The folders the poller looks at, each of mode 000 and holding files; one holds a shut folder.
std::vector<fs::path> makeShutFolders(const fs::path& home) {
    std::vector<fs::path> folders;
    for (int i = 0; i < shutFolders; ++i) {
        const fs::path folder = home / ("Shut" + std::to_string(i));
        fs::create_directories(folder / "Inner");
        for (int file = 0; file < filesInEach; ++file)
            std::ofstream(folder / ("f" + std::to_string(file))) << "the guest's words";
        folders.push_back(folder);
    }
    fs::create_directories(home / "Open/Nested");
    folders.push_back(home / "Open/Nested");
    ::chmod((home / "Shut0/Inner").c_str(), 0);
    for (const fs::path& folder : folders)
        ::chmod(folder.c_str(), 0);
    return folders;
}

TEST_P(GuestRuntimeShutAtReadyTest, NoShutFolderReadsWidenedOnceTheGuestIsReady) {
    const ShutRow& row = GetParam();
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(scratch, [&]() -> std::string {
        const GuestOptions options = guestOptionsIn(scratch, 64 << 20);
        const fs::path disk = *options.disk;
        // The first run, in a process of its own when it is to be cut short.
        const auto firstRun = [&] {
            GuestRuntime guest(options);
            makeShutFolders(homeOf(options.root));
            if (!row.cutShort)
                return;
            // Written back within a second; the late file is not.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::ofstream(homeOf(options.root) / "late.txt") << "late";
            ::_exit(0);
        };
        if (row.cutShort) {
            const pid_t child = ::fork();
            if (child == 0) {
                try {
                    firstRun();
                } catch (...) {
                }
                ::_exit(1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return "The first run did not end as cut short.\n";
        } else {
            try {
                firstRun();
            } catch (const std::exception& error) {
                return std::string("first run: ") + error.what() + "\n";
            }
        }
        const fs::path home = homeOf(options.root);
        std::vector<fs::path> shut;
        for (int i = 0; i < shutFolders; ++i)
            shut.push_back(home / ("Shut" + std::to_string(i)));
        shut.push_back(home / "Open/Nested");

        std::ostringstream found;
        try {
            GuestRuntime guest(options);
            // Ready: from here on every look must find each folder shut, through the first
            // write-back and what the watches tell of it.
            const auto ready = Clock::now();
            int widened = 0;
            while (Clock::now() - ready < std::chrono::milliseconds(1500))
                for (const fs::path& path : shut) {
                    struct stat status {};
                    if (::lstat(path.c_str(), &status) == 0 && (status.st_mode & 07777) != 0 && widened++ < 5)
                        found << path.filename().string() << " read " << std::oct << (status.st_mode & 07777)
                              << std::dec << " "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ready)
                                     .count()
                              << " ms after the guest was ready.\n";
                }
        } catch (const std::exception& error) {
            found << "second run: " << error.what() << "\n";
        }
        const auto index = platform::GuestDiskStore(disk).currentIndex();
        const std::string relativeHome = "Users/" + home.filename().string();
        if (row.cutShort && !index.contains(relativeHome + "/late.txt"))
            found << "The first write-back did not store late.txt.\n";
        for (int i = 0; i < shutFolders; ++i) {
            const auto entry = index.find(relativeHome + "/Shut" + std::to_string(i));
            if (entry == index.end() || entry->second.mode != 0 ||
                !index.contains(relativeHome + "/Shut" + std::to_string(i) + "/f0"))
                found << "The disk does not hold Shut" << i << " with its mode and files.\n";
        }
        // Handed back open, so that the temporary folder goes.
        if (const auto parent = platform::OpenFolder::open(scratch))
            parent->remove("root");
        return found.str();
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Starts, GuestRuntimeShutAtReadyTest, ::testing::ValuesIn(shutRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
