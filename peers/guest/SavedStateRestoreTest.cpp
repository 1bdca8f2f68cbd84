// What a restore writes (the saved bytes of the files the guest queued for the host) lands on the
// guest's own disk only: never on a shared folder, read-only or not, never through a link of the
// guest's disk, never outside it. A saved state that asks for anything else still restores,
// without that file in its queue, and says so in the guest's log.
#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/GuestProcessTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

constexpr const char* savedBytes = "the bytes the saved state holds";

// Every entry below `root` by kind, mode and contents; links by their target, never followed.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        std::string meaning = std::to_string(status.st_mode) + " ";
        if (S_ISLNK(status.st_mode)) {
            meaning += fs::read_symlink(it->path()).string();
        } else if (S_ISREG(status.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            meaning += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        tree[it->path().lexically_relative(root).string()] = meaning;
    }
    return tree;
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The guest's disk and what lies beside it: a read-only share, a writable one, someone's files.
struct Scene {
    fs::path root;
    fs::path home;  // the guest's home folder on the host
    fs::path readOnlyShare;
    fs::path writableShare;
    fs::path outside;
};

struct QueuedPathRow {
    const char* name;
    // The path the saved state queues; a leading "~" stands for the guest's home folder,
    // "<outside>" for the host's path of someone's folder beside the guest.
    const char* queued;
    // Puts links or files into the guest's disk (its Desktop is gone by then).
    std::function<void(const Scene&)> plant;
    // Where the saved bytes are to land, as a guest path; nothing when they may not be written,
    // and the file then leaves the queue.
    const char* written;
};

const QueuedPathRow queuedPathRows[] = {
    {"OnAReadOnlyShare", "/Volumes/My Shared Files/Docs/notes.txt", [](const Scene&) {}, nullptr},
    {"OnAWritableShare", "/Volumes/My Shared Files/Drop/notes.txt", [](const Scene&) {}, nullptr},
    {"ClimbingOutOfTheHome", "~/../../../notes.txt", [](const Scene&) {}, nullptr},
    {"NotInItsPlainForm", "~/Desktop/./notes.txt", [](const Scene&) {}, nullptr},
    // An absolute path names a place of the guest's own disk, whatever the host has there.
    {"AbsoluteAsTheHostNamesAFile", "<outside>/file", [](const Scene&) {}, "<outside>/file"},
    {"MakesTheFoldersItNeeds", "~/Documents/New/notes.txt", [](const Scene&) {}, "~/Documents/New/notes.txt"},
    {"FolderLinkedToTheReadOnlyShare", "~/Desktop/notes.txt",
     [](const Scene& s) { fs::create_directory_symlink(s.readOnlyShare, s.home / "Desktop"); }, nullptr},
    {"FolderLinkedOutsideUpwards", "~/Desktop/file",
     [](const Scene& s) { fs::create_directory_symlink("../../../outside", s.home / "Desktop"); }, nullptr},
    {"FolderLinkedWithinTheDisk", "~/Desktop/notes.txt",
     [](const Scene& s) { fs::create_directory_symlink("Documents", s.home / "Desktop"); }, nullptr},
    {"FileLinkedIntoTheReadOnlyShare", "~/Desktop/notes.txt",
     [](const Scene& s) {
         fs::create_directory(s.home / "Desktop");
         fs::create_symlink(s.readOnlyShare / "notes.txt", s.home / "Desktop/notes.txt");
     },
     nullptr},
    {"FileLinkedWithinTheDisk", "~/Desktop/notes.txt",
     [](const Scene& s) {
         fs::create_directory(s.home / "Desktop");
         fs::create_symlink("../Documents/notes.txt", s.home / "Desktop/notes.txt");
     },
     nullptr},
    // A second name of a file elsewhere is replaced by a file of the guest's own.
    {"FileHardLinkedOutside", "~/Desktop/notes.txt",
     [](const Scene& s) {
         fs::create_directory(s.home / "Desktop");
         fs::create_hard_link(s.outside / "file", s.home / "Desktop/notes.txt");
     },
     "~/Desktop/notes.txt"},
    // Opening it to write would wait for a reader for ever.
    {"FIFOInItsPlace", "~/Desktop/notes.txt",
     [](const Scene& s) {
         fs::create_directory(s.home / "Desktop");
         ASSERT_EQ(::mkfifo((s.home / "Desktop/notes.txt").c_str(), 0600), 0);
     },
     nullptr},
};

class SavedStateRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path scratch = m_guest.scratch();
        m_scene = {scratch / "root", {}, scratch / "Docs", scratch / "Drop", scratch / "outside"};
        for (const fs::path& folder : {m_scene.readOnlyShare, m_scene.writableShare, m_scene.outside})
            fs::create_directories(folder);
        writeText(m_scene.readOnlyShare / "notes.txt", "the host's read-only notes");
        writeText(m_scene.writableShare / "notes.txt", "the host's notes");
        writeText(m_scene.outside / "file", "someone's file");
    }
    void TearDown() override {
        m_guest.kill();
        EXPECT_FALSE(programRunsWith(m_guest.runtime()));
    }

    std::vector<std::string> shareArguments() const {
        return {"--share", "com.apple.virtio-fs.automount=" + m_scene.readOnlyShare.string() + ":ro",
                "--share", "drop=" + m_scene.writableShare.string()};
    }
    // Everything the test made, the guest's runtime folder and its save aside.
    std::map<std::string, std::string> scratchTree() const {
        auto tree = treeOf(m_guest.scratch());
        std::erase_if(tree, [](const auto& entry) {
            return entry.first.starts_with("rt") || entry.first.starts_with("suspend");
        });
        return tree;
    }
    std::vector<std::string> logs() const {
        return kit::WireCoding::decodeBody<kit::LogListResponse>(
                   m_guest.request("GET", "/api/v1/logs").body.value())
            .logs;
    }

    GuestProcess m_guest;
    Scene m_scene;
};

TEST_F(SavedStateRestoreTest, ARestoredQueuedFileIsWrittenOnlyOntoTheGuestsOwnDisk) {
    for (const QueuedPathRow& row : queuedPathRows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_scene.root);
        fs::remove_all(m_guest.scratch() / "notes.txt");
        ASSERT_TRUE(m_guest.start(shareArguments()));
        m_scene.home = m_guest.home();
        const std::string home = "/Users/" + m_scene.home.filename().string();
        writeText(m_guest.scratch() / "notes.txt", savedBytes);
        ASSERT_EQ(m_guest.ctl({"queue-file", (m_guest.scratch() / "notes.txt").string()}).first, 0);
        fs::create_directories(m_scene.home / "Documents");
        writeText(m_scene.home / "Documents/notes.txt", "the guest's own notes");
        const fs::path save = m_guest.scratch() / "suspend.vzvmsave";
        ASSERT_EQ(m_guest.control({{"op", "saveState"}, {"path", save.string()}}),
                  nlohmann::json({{"ok", true}}));
        m_guest.kill();

        const auto expand = [&](std::string path) {
            if (path.starts_with("~"))
                return home + path.substr(1);
            if (path.starts_with("<outside>"))
                return m_scene.outside.string() + path.substr(9);
            return path;
        };
        const std::string queued = expand(row.queued);
        SaveFileParts parts = SaveFileParts::read(save);
        parts.state["guest"]["fileQueue"].at(0)["path"] = queued;
        parts.write(save);
        fs::remove_all(m_scene.home / "Desktop");
        row.plant(m_scene);
        auto expected = scratchTree();

        ASSERT_TRUE(m_guest.start([&] {
            auto arguments = shareArguments();
            arguments.insert(arguments.end(), {"--restore", save.string()});
            return arguments;
        }()));
        const auto files = kit::WireCoding::decodeBody<kit::FileListResponse>(
                               m_guest.request("GET", "/api/v1/files").body.value())
                               .files;
        const auto tree = scratchTree();
        if (row.written) {
            EXPECT_EQ(files, std::vector<std::string>{queued});
            const fs::path written = "root" + expand(row.written);
            struct stat status {};
            ASSERT_EQ(::lstat((m_guest.scratch() / written).c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_nlink == 1);
            EXPECT_EQ(tree.at(written.string()), std::to_string(status.st_mode) + " " + savedBytes);
            expected[written.string()] = tree.at(written.string());
            // The folders made on its way are folders of the guest's own.
            for (fs::path folder = written.parent_path(); !expected.contains(folder.string());
                 folder = folder.parent_path()) {
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(m_guest.scratch() / folder))) << folder;
                expected[folder.string()] = tree.at(folder.string());
            }
        } else {
            EXPECT_EQ(files, std::vector<std::string>{});
            const auto log = logs();
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
                return line.starts_with("Left out a queued file of the saved state: ") &&
                       line.find(queued) != std::string::npos;
            }));
        }
        EXPECT_EQ(tree, expected);
        m_guest.kill();
    }
}

}  // namespace
}  // namespace pelko::guest::testing
