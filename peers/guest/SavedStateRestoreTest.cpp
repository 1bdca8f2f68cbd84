// What a restore writes (the saved bytes of the files the guest queued for the host) lands on the
// guest's own disk only: never on a shared folder, read-only or not, never through a link of the
// guest's disk, never outside it. A saved state that asks for anything else still restores,
// without that file in its queue, and says so in the guest's log.
#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/ClipboardContent.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "platform/testing/FileContents.h"
#include "platform/virt/HostPathCoding.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using pelko::testing::writeFile;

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
    // Entries named as the bundle's writer names its temporaries are the guest's all the same.
    {"BesideNamesLikeAWritersTemporaries", "~/Desktop/notes.txt",
     [](const Scene& s) {
         fs::create_directories(s.home / "Desktop/.thesis.tmp-0123456789abcdef");
         writeFile(s.home / "Desktop/.thesis.tmp-0123456789abcdef/chapter1.txt", "chapter one");
         writeFile(s.home / "Desktop/.draft.txt.tmp-00000000deadbeef", "a draft");
         writeFile(s.home / "Desktop/.notes.txt.tmp-00000000deadbeef", "another draft");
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
        writeFile(m_scene.readOnlyShare / "notes.txt", "the host's read-only notes");
        writeFile(m_scene.writableShare / "notes.txt", "the host's notes");
        writeFile(m_scene.outside / "file", "someone's file");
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
    // Queues a file of the saved bytes in the running guest; gives the guest path it is queued under.
    std::string queueNotes() {
        writeFile(m_guest.scratch() / "notes.txt", savedBytes);
        const auto [status, line] = m_guest.ctl({"queue-file", (m_guest.scratch() / "notes.txt").string()});
        EXPECT_EQ(status, 0) << line;
        return line.substr(0, line.find('\n'));
    }
    // Saves the running guest's state beside the test's files and ends the guest.
    fs::path saveAndEnd() {
        const fs::path save = m_guest.scratch() / "suspend.vzvmsave";
        EXPECT_EQ(m_guest.control({{"op", "saveState"}, {"path", save.string()}}), nlohmann::json({{"ok", true}}));
        m_guest.kill();
        return save;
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
        queueNotes();
        fs::create_directories(m_scene.home / "Documents");
        writeFile(m_scene.home / "Documents/notes.txt", "the guest's own notes");
        const fs::path save = saveAndEnd();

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

// What a saved state says of its byte strings and its queue, changed after the save: sizes no
// guest could have saved (as holes in the file where a hole is beyond what could be held, so they
// cost nothing on the disk), queued files without bytes or named twice. Each such part is left
// out, unread, and logged; the guest comes up with the rest. A queued file of a hole larger than
// the disk is one a guest can hold (a hole costs its disk nothing) and goes back.
struct StatedRow {
    const char* name;
    // Started on a disk of 8 MiB of its own, rather than on its folder alone.
    bool onADisk;
    // Changes the saved state, whose queue names `queued` (with its bytes) and whose clipboard is
    // set; returns how many bytes to add at the end of the file.
    std::function<std::uint64_t(nlohmann::json& state, const std::string& queued, const fs::path& scratch)> change;
    // The queue after the restore, "<queued>" standing for the queued path.
    std::vector<std::string> queue;
    bool clipboardKept;
    // The start of each line the guest's log is to have.
    std::vector<std::string> logged;
    // The bytes added are data rather than a hole.
    bool addedAsData = false;
};

// A byte string of `size` bytes at the end of the file for `holder`; the size of the hole.
std::uint64_t holeFor(nlohmann::json& state, nlohmann::json& holder, std::uint64_t size) {
    holder["blob"] = state["blobs"].size();
    state["blobs"].push_back(size);
    return size;
}

std::uint64_t fileSystemSize(const fs::path& path) {
    struct statvfs volume {};
    EXPECT_EQ(::statvfs(path.c_str(), &volume), 0);
    return std::uint64_t(volume.f_blocks) * volume.f_frsize;
}

constexpr const char* leftOutFile = "Left out a queued file of the saved state: ";

const StatedRow statedRows[] = {
    {"AClipboardBeyondItsLimit", false,
     [](nlohmann::json& state, const std::string&, const fs::path&) {
         return holeFor(state, state["guest"]["clipboard"], ClipboardContent::maxBytes + 1);
     },
     {"<queued>"}, false, {"Left out the clipboard of the saved state: "}},
    {"AQueuedFileBeyondTheDisk", true,
     [](nlohmann::json& state, const std::string&, const fs::path&) {
         return holeFor(state, state["guest"]["fileQueue"][0], (8 << 20) + 1);
     },
     {}, true, {leftOutFile}, true},
    {"AQueuedHoleThreeTimesTheDisk", true,
     [](nlohmann::json& state, const std::string&, const fs::path&) {
         return holeFor(state, state["guest"]["fileQueue"][0], 3 * (8 << 20));
     },
     {"<queued>"}, true, {}},
    {"AQueuedHoleBeyondTheFileSystemOfTheGuestsFolder", false,
     [](nlohmann::json& state, const std::string&, const fs::path& scratch) {
         return holeFor(state, state["guest"]["fileQueue"][0], fileSystemSize(scratch) + 1);
     },
     {"<queued>"}, true, {}},
    {"OneFileQueuedTwentyTimesWithoutBytes", false,
     [](nlohmann::json& state, const std::string& queued, const fs::path&) {
         state["guest"]["fileQueue"] = nlohmann::json::array();
         for (int i = 0; i < 20; ++i)
             state["guest"]["fileQueue"].push_back({{"path", queued}});
         return std::uint64_t(0);
     },
     {}, true, {std::string(leftOutFile) + "The file ", std::string(leftOutFile) + "The file "}},
    {"AFileQueuedTwice", false,
     [](nlohmann::json& state, const std::string&, const fs::path&) {
         auto& queue = state["guest"]["fileQueue"];
         queue.push_back(queue[0]);
         return std::uint64_t(0);
     },
     {"<queued>"}, true, {leftOutFile}},
    {"TwoFilesNamingOneByteString", false,
     [](nlohmann::json& state, const std::string& queued, const fs::path&) {
         auto& queue = state["guest"]["fileQueue"];
         queue.push_back({{"path", queued + ".copy"}, {"blob", queue[0]["blob"]}});
         return std::uint64_t(0);
     },
     {"<queued>"}, true, {leftOutFile}},
};

TEST_F(SavedStateRestoreTest, WhatASavedStateCouldNeverHaveHeldIsLeftOutUnread) {
    const std::string clipboard = "the saved clipboard";
    for (const StatedRow& row : statedRows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_scene.root);
        const fs::path disk = m_guest.scratch() / "disk.img";
        fs::remove(disk);
        std::vector<std::string> arguments;
        if (row.onADisk) {
            std::ofstream(disk).close();
            fs::resize_file(disk, 8 << 20);
            arguments = {"--disk", disk.string()};
        }
        ASSERT_TRUE(m_guest.start(arguments));
        writeFile(m_guest.scratch() / "clipboard.txt", clipboard);
        ASSERT_EQ(m_guest.ctl({"set-clipboard", "--type", "public.data", (m_guest.scratch() / "clipboard.txt").string()})
                      .first,
                  0);
        const std::string queued = queueNotes();
        const fs::path save = saveAndEnd();

        SaveFileParts parts = SaveFileParts::read(save);
        const std::uint64_t added = row.change(parts.state, queued, m_guest.scratch());
        parts.write(save);
        if (row.addedAsData)
            std::ofstream(save, std::ios::binary | std::ios::app) << std::string(added, 'd');
        else
            fs::resize_file(save, fs::file_size(save) + added);

        arguments.insert(arguments.end(), {"--restore", save.string()});
        ASSERT_TRUE(m_guest.start(arguments));
        std::vector<std::string> queue;
        for (const std::string& path : row.queue)
            queue.push_back(path == "<queued>" ? queued : path);
        EXPECT_EQ(kit::WireCoding::decodeBody<kit::FileListResponse>(
                      m_guest.request("GET", "/api/v1/files").body.value())
                      .files,
                  queue);
        const auto reply = m_guest.request("GET", "/api/v1/clipboard");
        EXPECT_EQ(reply.body.value_or(""), row.clipboardKept ? clipboard : "");
        auto log = logs();
        for (const std::string& start : row.logged) {
            const auto line = std::find_if(log.begin(), log.end(),
                                           [&](const std::string& entry) { return entry.starts_with(start); });
            ASSERT_NE(line, log.end()) << start;
            log.erase(line);
        }
        m_guest.kill();
    }
}

// A queued file of a gibibyte that is all hole but its ends goes back from the save file into the
// guest's disk as it is, a hole, never read into memory whole.
TEST_F(SavedStateRestoreTest, AQueuedFileGoesBackWithItsHoles) {
    ASSERT_TRUE(m_guest.start());
    const std::string queued = queueNotes();
    const fs::path save = saveAndEnd();

    constexpr std::uint64_t hole = std::uint64_t(1) << 30;
    SaveFileParts parts = SaveFileParts::read(save);
    auto& entry = parts.state["guest"]["fileQueue"][0];
    entry["blob"] = parts.state["blobs"].size();
    parts.state["blobs"].push_back(4 + hole + 4);
    parts.blobs += "head";
    parts.write(save);
    fs::resize_file(save, fs::file_size(save) + hole);
    std::ofstream(save, std::ios::binary | std::ios::app) << "tail";

    ASSERT_TRUE(m_guest.start({"--restore", save.string()}));
    EXPECT_EQ(kit::WireCoding::decodeBody<kit::FileListResponse>(m_guest.request("GET", "/api/v1/files").body.value())
                  .files,
              std::vector<std::string>{queued});
    const fs::path restored = m_guest.scratch() / ("root" + queued);
    struct stat status {};
    ASSERT_EQ(::stat(restored.c_str(), &status), 0);
    EXPECT_EQ(std::uint64_t(status.st_size), 4 + hole + 4);
    EXPECT_LT(std::uint64_t(status.st_blocks) * 512, std::uint64_t(1) << 20);
    std::ifstream in(restored, std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, "head");
}

// A queued file of the guest that is a gibibyte of hole between a head and a tail costs the save
// file what it holds, not its size, and goes back with its hole.
TEST_F(SavedStateRestoreTest, AQueuedSparseFileIsSavedAndRestoredWithItsHoles) {
    ASSERT_TRUE(m_guest.start());
    const std::string queued = queueNotes();
    const fs::path inGuest = m_guest.scratch() / ("root" + queued);
    constexpr std::uint64_t hole = std::uint64_t(1) << 30;
    writeFile(inGuest, "head");
    fs::resize_file(inGuest, 4 + hole);
    std::ofstream(inGuest, std::ios::binary | std::ios::app) << "tail";
    const fs::path save = saveAndEnd();
    struct stat status {};
    ASSERT_EQ(::stat(save.c_str(), &status), 0);
    EXPECT_GT(std::uint64_t(status.st_size), hole);
    EXPECT_LT(std::uint64_t(status.st_blocks) * 512, std::uint64_t(1) << 20);
    ASSERT_TRUE(fs::remove(inGuest));

    ASSERT_TRUE(m_guest.start({"--restore", save.string()}));
    ASSERT_EQ(::stat(inGuest.c_str(), &status), 0);
    EXPECT_EQ(std::uint64_t(status.st_size), 4 + hole + 4);
    EXPECT_LT(std::uint64_t(status.st_blocks) * 512, std::uint64_t(1) << 20);
    std::ifstream in(inGuest, std::ios::binary);
    std::string head(4, '\0'), tail(4, '\0');
    in.read(head.data(), 4);
    in.seekg(std::streamoff(4 + hole));
    in.read(tail.data(), 4);
    EXPECT_EQ(head + tail, "headtail");
}

// A queued file whose name is not UTF-8 keeps that name through a save and a restore: its bytes
// go back under it, never over the guest's own file whose name is its text form (U+FFFD for each
// byte that is no UTF-8).
TEST_F(SavedStateRestoreTest, AQueuedFileWhoseNameIsNotUTF8GoesBackUnderItsOwnName) {
    ASSERT_TRUE(m_guest.start());
    const std::string name = "q\xff\x9b.txt";
    const fs::path hostFile = m_guest.scratch() / name;
    writeFile(hostFile, savedBytes);
    const auto queued = m_guest.control({{"op", "queueFile"}, {"path", platform::encodeHostPath(hostFile)}});
    const std::string guestPath = "/Users/" + m_guest.home().filename().string() + "/Desktop/" + name;
    ASSERT_TRUE(queued.contains("path")) << queued.dump();
    const auto answered = platform::decodeHostPath(queued.at("path"));
    ASSERT_TRUE(answered) << queued.dump();
    EXPECT_EQ(answered->native(), guestPath);
    const fs::path own = m_guest.home() / "Desktop" / "q\xef\xbf\xbd\xef\xbf\xbd.txt";
    writeFile(own, "the guest's own notes");
    const fs::path save = saveAndEnd();
    // The copy in the guest goes; the save brings it back.
    ASSERT_TRUE(fs::remove(m_guest.home() / "Desktop" / name));

    ASSERT_TRUE(m_guest.start({"--restore", save.string()}));
    const auto tree = treeOf(m_guest.home() / "Desktop");
    EXPECT_EQ(tree.at(own.filename().string()).substr(tree.at(own.filename().string()).find(' ') + 1),
              "the guest's own notes");
    ASSERT_TRUE(tree.contains(name));
    EXPECT_EQ(tree.at(name).substr(tree.at(name).find(' ') + 1), savedBytes);
    EXPECT_EQ(tree.size(), 2u);
    m_guest.kill();
    // The temporary folder's own clean-up passes over names that are not UTF-8.
    fs::remove(hostFile);
    fs::remove(m_guest.home() / "Desktop" / name);
}

// A state that lists thousands of listening ports: the guest opens a few hundred at most, each
// once, and comes up with descriptors to spare.
TEST_F(SavedStateRestoreTest, ListeningPortsBeyondAFewHundredAreLeftOut) {
    ASSERT_TRUE(m_guest.start());
    const fs::path save = saveAndEnd();
    SaveFileParts parts = SaveFileParts::read(save);
    nlohmann::json ports = nlohmann::json::array();
    for (int port = 20000; port < 26000; ++port)
        ports.insert(ports.end(), {port, port, 0});
    parts.state["listeners"] = ports;
    parts.write(save);

    ASSERT_TRUE(m_guest.start({"--restore", save.string()}));
    const auto log = logs();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("Left out the listening ports of the saved state beyond the first ");
    }));
    const auto descriptors = std::distance(fs::directory_iterator("/proc/" + std::to_string(m_guest.pid()) + "/fd"),
                                           fs::directory_iterator());
    EXPECT_LT(descriptors, 1000);
}

}  // namespace
}  // namespace pelko::guest::testing
