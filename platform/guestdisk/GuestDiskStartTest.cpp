// The rule at a start: a working copy that comes from the disk's current state is the guest's
// newest state and is kept as the guest left it, whatever cut the last commit short (an error of
// any host call it makes, a kill at any of them); one the disk changed without (a revert, a disk
// copied in, a folder made anew, a copy put in its place) is brought to the disk's state; one the
// note tells nothing of (lost, damaged, of another time) is kept where it carries the guest's
// mark, and set aside otherwise.
#include "platform/guestdisk/GuestDiskStore.h"

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/guestdisk/GuestDiskWidened.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TestVolume.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::writeFile;

// What a folder holds, as a guest sees it: each path with its kind, mode and contents.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        std::string description = std::to_string(status.st_mode & 07777);
        if (S_ISLNK(status.st_mode)) {
            description += " -> " + fs::read_symlink(it->path()).string();
        } else if (S_ISREG(status.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            // A large file by its length and digest, so that a failure stays readable.
            const std::string contents = bytes.str();
            description += contents.size() <= 64 ? " = " + contents
                                                 : " = " + std::to_string(contents.size()) + " bytes, " +
                                                       std::to_string(std::hash<std::string>{}(contents));
        } else if (S_ISDIR(status.st_mode)) {
            description += " folder";
        } else {
            description += " special";
        }
        entries[it->path().lexically_relative(root).string()] = description;
    }
    return entries;
}

class GuestDiskStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        placeBundleIn(m_folder.path().toStdString());
    }

    // The bundle, and the snapshot's disk beside it, in another folder (on another file system).
    void placeBundleIn(const fs::path& folder) {
        m_bundle = folder / "bundle";
        fs::create_directories(m_bundle);
        m_disk = m_bundle / "disk.img";
        m_root = GuestDiskStore::workingFolder(m_disk);
    }

    // The store as the host's calls and `m_fault` have it.
    GuestDiskStore store() const { return GuestDiskStore(m_disk, {}, std::nullopt, m_fault); }

    // A bundle whose guest stored a first state (the snapshot's), then wrote more in its working
    // copy: an edit, a new folder, a removal, a file made a folder, a mode changed, a larger file.
    void makeBundle() {
        fs::remove_all(m_bundle);
        fs::create_directories(m_bundle);
        std::ofstream(m_disk, std::ios::binary) << "payload";
        fs::resize_file(m_disk, 16 << 20);
        store().checkOut(m_root);
        writeFile(m_root / "Users/u/hello.txt", "the old text");
        writeFile(m_root / "Users/u/removed.txt", "removed");
        writeFile(m_root / "Users/u/docs", std::string(5000, 'd'));
        writeFile(m_root / "Users/u/mode.txt", "mode");
        fs::create_symlink("hello.txt", m_root / "Users/u/link");
        store().commit(m_root);
        m_snapshot = listing(m_root);
        fs::copy_file(m_disk, snapshotDisk(), fs::copy_options::overwrite_existing);

        writeFile(m_root / "Users/u/hello.txt", "the guest's newest text");
        writeFile(m_root / "Users/u/keep/new.txt", "new");
        fs::remove(m_root / "Users/u/removed.txt");
        fs::remove(m_root / "Users/u/docs");
        writeFile(m_root / "Users/u/docs/inside.txt", "now a folder");
        fs::permissions(m_root / "Users/u/mode.txt", fs::perms(0640));
        writeFile(m_root / "Users/u/big.bin", std::string((2 << 20) + 1, 'b'));
        m_guest = listing(m_root);
    }

    fs::path snapshotDisk() const { return m_disk.parent_path().parent_path() / "snapshot.img"; }

    // What the disk's current state holds, read into a folder of its own.
    std::map<std::string, std::string> stored() {
        const fs::path peek = m_disk.parent_path().parent_path() / ("peek-" + std::to_string(m_peeks++));
        GuestDiskStore(m_disk).restore(peek);
        auto found = listing(peek);
        fs::remove_all(peek);
        return found;
    }

    // A revert: the snapshot's disk put in place, and what the bundle noted of the working copy gone.
    void revert() {
        fs::copy_file(snapshotDisk(), m_disk, fs::copy_options::overwrite_existing);
        ASSERT_EQ(GuestDiskStore::forgetWorkingCopy(m_disk), 0);
    }

    QTemporaryDir m_folder;
    GuestDiskFault m_fault;
    fs::path m_bundle;
    fs::path m_disk;
    fs::path m_root;
    std::map<std::string, std::string> m_snapshot;
    std::map<std::string, std::string> m_guest;
    int m_peeks = 0;
};

// Each call a commit makes to the host fails once (the first of its kind) with each error the host
// gives, or the process is killed there (a crash right after a write, a stop that sends SIGKILL):
// the stop names what the disk did not take, and the next start keeps every entry of the working
// copy as the guest left it and stores it; a revert then gives the snapshot's state exactly.
TEST_F(GuestDiskStartTest, ACommitCutShortAtAnyHostCallLosesNothingAtTheNextStart) {
    const std::pair<GuestDiskCall, const char*> calls[] = {
        {GuestDiskCall::look, "look"},   {GuestDiskCall::list, "list"}, {GuestDiskCall::open, "open"},
        {GuestDiskCall::read, "read"},   {GuestDiskCall::link, "link"}, {GuestDiskCall::write, "write"},
        {GuestDiskCall::flush, "flush"}, {GuestDiskCall::slot, "slot"}, {GuestDiskCall::record, "record"},
    };
    // 0: the process is killed at the call.
    const int outcomes[] = {ENOSPC, EIO, EMFILE, ENOMEM, EACCES, 0};
    for (const auto& [call, callName] : calls) {
        for (const int outcome : outcomes) {
            SCOPED_TRACE(std::string(callName) + ": " + (outcome ? std::strerror(outcome) : "SIGKILL"));
            makeBundle();
            bool reached = false;
            const auto failOnce = [&, call = call, outcome](GuestDiskCall made) {
                if (made != call || reached)
                    return 0;
                reached = true;
                if (outcome == 0)
                    ::kill(::getpid(), SIGKILL);
                return outcome;
            };
            if (outcome == 0) {
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    try {
                        GuestDiskStore(m_disk, {}, std::nullopt, failOnce).commit(m_root);
                    } catch (...) {
                    }
                    ::_exit(0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "The call is made.";
            } else {
                try {
                    GuestDiskStore(m_disk, {}, std::nullopt, failOnce).commit(m_root);
                } catch (const VirtError&) {
                }
                EXPECT_TRUE(reached) << "The call is made.";
                // The stop: what the disk did not take is named.
                if (stored() != m_guest) {
                    EXPECT_TRUE(guestDiskUnstoredSentence(m_disk));
                }
            }
            EXPECT_EQ(listing(m_root), m_guest);

            GuestDiskStore(m_disk).checkOut(m_root);
            EXPECT_EQ(listing(m_root), m_guest) << "The start keeps the guest's newest state.";
            EXPECT_EQ(stored(), m_guest) << "The start stores what the disk lacked.";
            EXPECT_EQ(guestDiskUnstoredSentence(m_disk), std::nullopt);

            revert();
            GuestDiskStore(m_disk).checkOut(m_root);
            EXPECT_EQ(listing(m_root), m_snapshot) << "A revert gives the snapshot's state exactly.";
        }
    }
}

// The working copy is kept when the note names this very folder at the state the disk is at, and
// where the note cannot be read (the folder then carries the guest's mark); a note of the folder
// at another state, or of the disk's state with another folder, brings it to the disk's state.
TEST_F(GuestDiskStartTest, OnlyAWorkingCopyFromTheDisksCurrentStateIsKept) {
    struct Row {
        const char* name;
        std::function<void()> change;
        bool kept;
    };
    const auto writeNote = [this](const std::string& bytes) {
        fs::remove(guestDiskSyncedRecord(m_disk));
        std::ofstream(guestDiskSyncedRecord(m_disk), std::ios::binary) << bytes;
    };
    const std::vector<Row> rows = {
        {"a crash after the guest wrote", [] {}, true},
        {"a revert to a snapshot", [this] { revert(); }, false},
        {"a disk of another state copied in without its working copy",
         [this] {
             GuestDiskStore(m_disk).commit(m_root);
             fs::copy_file(snapshotDisk(), m_disk, fs::copy_options::overwrite_existing);
         },
         false},
        {"a working copy copied from elsewhere (another bundle's)",
         [this] {
             const fs::path aside = m_root.parent_path() / "aside";
             fs::copy(m_root, aside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
             fs::remove_all(m_root);
             fs::rename(aside, m_root);
         },
         false},
        {"a note damaged", [&] { writeNote("{\"workingCopy\": 1"); }, true},
        {"a note too large", [&] { writeNote(std::string(1 << 20, ' ')); }, true},
        {"a note naming more states than kept",
         [&] {
             std::ifstream in(guestDiskSyncedRecord(m_disk));
             auto json = nlohmann::json::parse(in);
             json["states"].push_back(json.at("states").at(0));
             json["states"].push_back(json.at("states").at(0));
             writeNote(json.dump());
         },
         true},
        {"a link in the note's place",
         [this] {
             const fs::path elsewhere = m_bundle.parent_path() / "elsewhere";
             fs::rename(guestDiskSyncedRecord(m_disk), elsewhere);
             fs::create_symlink(elsewhere, guestDiskSyncedRecord(m_disk));
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeBundle();
        row.change();
        GuestDiskStore(m_disk).checkOut(m_root);
        if (row.kept) {
            EXPECT_EQ(listing(m_root), m_guest);
            EXPECT_EQ(stored(), m_guest);
        } else {
            EXPECT_EQ(listing(m_root), m_snapshot);
        }
        // Whatever the start met, it leaves a note that keeps its result at the next one.
        writeFile(m_root / "after.txt", "after the start");
        const auto afterStart = listing(m_root);
        GuestDiskStore(m_disk).checkOut(m_root);
        EXPECT_EQ(listing(m_root), afterStart);
    }
}

// A folder made anew in the working copy's place, which the file system gives the removed one's
// inode number, is not the working copy the note names: the start fills it from the disk rather
// than storing it empty. The folder the note names is kept where a birth time or the folder's
// token proves it; a note without a token (an earlier build's) keeps it only where the birth time
// does. Taken on ext4 volumes, which hand a freed inode number out again at once: one whose inodes
// keep a birth time (as it is, and with the birth time hidden), and one whose inodes have no room
// for it.
TEST_F(GuestDiskStartTest, AWorkingCopyMadeAnewIsFilledFromTheDisk) {
    struct Volume {
        const char* name;
        int inodeBytes;
        bool birthHidden;
    };
    const Volume volumes[] = {
        {"ext4 with birth times", 256, false},
        {"ext4 with the birth time hidden", 256, true},
        {"ext4 without birth times (128-byte inodes)", 128, false},
    };
    struct Row {
        const char* name;
        std::function<void()> change;
        // Whether the start keeps the working copy where the file system gives a birth time, and
        // where it gives none.
        bool keptWithBirthTime;
        bool keptWithout;
    };
    const auto inodeOf = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return status.st_ino;
    };
    const Row rows[] = {
        {"the guest's own working copy after a crash", [] {}, true, true},
        {"a folder made anew with the removed one's inode number",
         [&] {
             const ino_t removed = inodeOf(m_root);
             fs::remove_all(m_root);
             fs::create_directory(m_root);
             ASSERT_EQ(inodeOf(m_root), removed) << "The file system hands the inode number out again.";
         },
         false, false},
        {"a note without a token, as an earlier build wrote it",
         [&] {
             std::ifstream in(guestDiskSyncedRecord(m_disk));
             auto json = nlohmann::json::parse(in);
             in.close();
             json["workingCopy"].erase("token");
             for (auto& state : json["states"])
                 state.erase("token");
             fs::remove(guestDiskSyncedRecord(m_disk));
             std::ofstream(guestDiskSyncedRecord(m_disk), std::ios::binary) << json.dump();
         },
         true, false},
    };
    for (const Volume& kind : volumes) {
        SCOPED_TRACE(kind.name);
        const pelko::testing::TestVolume volume(pelko::testing::TestVolume::ext4(96 << 20, kind.inodeBytes));
        if (!volume.isMounted()) {
            std::cout << "[  SKIPPED ] " << kind.name << ": " << volume.reason() << "\n";
            continue;
        }
        placeBundleIn(volume.root());
        m_fault = [&](GuestDiskCall call) {
            return call == GuestDiskCall::birth && kind.birthHidden ? ENODATA : 0;
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            makeBundle();
            // What the guest wrote is stored, then more that a crash kept from the disk.
            store().commit(m_root);
            const auto committed = listing(m_root);
            writeFile(m_root / "Users/u/after.txt", "written after the last commit");
            const auto guest = listing(m_root);
            row.change();
            store().checkOut(m_root);
            const auto folder = OpenFolder::open(m_root);
            ASSERT_TRUE(folder);
            const bool born = guestDiskWorkingCopyIdentity(*folder, !kind.birthHidden)->born();
            EXPECT_EQ(born, kind.inodeBytes == 256 && !kind.birthHidden);
            const bool kept = born ? row.keptWithBirthTime : row.keptWithout;
            EXPECT_EQ(listing(m_root), kept ? guest : committed);
            EXPECT_EQ(stored(), kept ? guest : committed) << "The disk never loses what it held.";
        }
        m_fault = {};
        fs::remove_all(m_bundle);
        fs::remove(snapshotDisk());
    }
    placeBundleIn(m_folder.path().toStdString());
}

// A working copy this user may not clear (a bundle from someone else holding a folder of
// another user's, the note not matching) is set aside whole in the bundle rather than failing
// every start; a new one is made from the disk. Taken as the user nobody, with a folder of root's.
TEST_F(GuestDiskStartTest, AWorkingCopyThisUserMayNotClearIsSetAsideAndTheStartGoesOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "A folder of another user's can be made only by root.";
    constexpr uid_t nobody = 65534;
    makeBundle();
    ASSERT_EQ(GuestDiskStore::forgetWorkingCopy(m_disk), 0);
    const fs::path top = m_bundle.parent_path();
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::lchown(top.c_str(), nobody, nobody), 0);
    // Root's, inside a folder of nobody's: nobody may neither clear nor remove it.
    writeFile(m_root / "rootdir/f/inside.txt", "root's");
    ASSERT_EQ(::lchown((m_root / "rootdir").c_str(), nobody, nobody), 0);
    const auto guest = listing(m_root);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(2);
        try {
            GuestDiskStore(m_disk).checkOut(m_root);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "The child becomes nobody.";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "The start goes on.";
    EXPECT_EQ(listing(m_root), m_snapshot) << "The new working copy holds the disk's state.";
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(m_bundle))
        if (entry.path().filename().string().starts_with(".disk.img.files.set-aside-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << "The working copy is set aside in the bundle.";
    auto setAside = listing(aside.front());
    // The start removed what the disk did not hold before it met the folder it could not clear.
    for (const auto& [path, description] : setAside)
        EXPECT_EQ(guest.at(path), description) << path;
    EXPECT_EQ(setAside.at("rootdir/f/inside.txt"), "420 = root's");
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(top))
        beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"bundle", "snapshot.img"}))
        << "Nothing outside the bundle changes.";
    // Whoever started the machine is told where it is; a start after it sets nothing aside.
    EXPECT_EQ(guestDiskSetAsideSentence(m_disk),
              "The guest's working copy could not be cleared, so it is set aside as '" +
                  aside.front().string() +
                  "' and a new one is made from the disk image; what the disk did not hold stays there.");
    GuestDiskStore(m_disk).checkOut(m_root);
    EXPECT_EQ(guestDiskSetAsideSentence(m_disk), std::nullopt);
}

// A start that leaves the commit to its caller: over a kept working copy the work beside it runs
// on a thread of its own while the disk's index loads, and nothing is committed; otherwise it runs
// once the folder is at the disk's state. An index the machine cannot hold fails the start all the
// same, once the work beside it has ended.
TEST_F(GuestDiskStartTest, AStartLeavesTheCommitOfAKeptWorkingCopyToItsCaller) {
    using WorkingCopy = GuestDiskStore::WorkingCopy;
    struct Row {
        const char* name;
        bool reverted;
        std::optional<std::uint64_t> memory;
        std::optional<WorkingCopy> outcome;  // nothing: the start fails
    };
    const Row rows[] = {
        {"a crash after the guest wrote", false, std::nullopt, WorkingCopy::kept},
        {"a revert to a snapshot", true, std::nullopt, WorkingCopy::broughtToDisk},
        {"a crash after the guest wrote, an index the machine cannot hold", false, 64, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeBundle();
        if (row.reverted)
            revert();
        auto folder = OpenFolder::open(m_root);
        ASSERT_TRUE(folder);
        std::optional<std::thread::id> besideOn;
        std::map<std::string, std::string> besideSaw;
        std::optional<WorkingCopy> outcome;
        try {
            outcome = GuestDiskStore(m_disk, {}, row.memory).checkOutBeside(*folder, {}, [&] {
                besideOn = std::this_thread::get_id();
                besideSaw = listing(m_root);
            });
        } catch (const VirtError&) {
        }
        EXPECT_EQ(outcome, row.outcome);
        ASSERT_TRUE(besideOn) << "The work beside the start runs.";
        const bool kept = !row.reverted;
        EXPECT_EQ(*besideOn != std::this_thread::get_id(), kept);
        EXPECT_EQ(besideSaw, kept ? m_guest : m_snapshot);
        EXPECT_EQ(listing(m_root), kept ? m_guest : m_snapshot);
        EXPECT_EQ(stored(), m_snapshot) << "Nothing the guest wrote is committed by the start.";
    }
}

// An earlier build's note that the working copy was left settled, in the record (a token, or
// anything else under its key) or in a file of its own, tells nothing: the record still reads,
// the start keeps the working copy as after any stop, commits nothing, and the file goes.
TEST_F(GuestDiskStartTest, AnEarlierBuildsSettledNoteIsReadPast) {
    using WorkingCopy = GuestDiskStore::WorkingCopy;
    struct Row {
        const char* name;
        std::function<void()> leave;
    };
    const auto withKey = [&](const nlohmann::json& value) {
        std::ifstream in(guestDiskSyncedRecord(m_disk));
        auto record = nlohmann::json::parse(in);
        in.close();
        record["settled"] = value;
        std::ofstream(guestDiskSyncedRecord(m_disk), std::ios::trunc) << record.dump();
    };
    const fs::path settledFile = m_bundle / ".disk.img.settled";
    const Row rows[] = {
        {"a token under the record's key", [&] { withKey(std::string(32, 'a')); }},
        {"no token under the record's key", [&] { withKey("x"); }},
        {"a file of its own", [&] { std::ofstream(settledFile) << "{\"device\": 1}"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeBundle();
        store().commit(m_root);
        row.leave();
        EXPECT_TRUE(readGuestDiskSynced(m_disk)) << "The record reads.";
        const auto before = stored();
        auto folder = OpenFolder::open(m_root);
        ASSERT_TRUE(folder);
        EXPECT_EQ(store().checkOutBeside(*folder, {}, {}), WorkingCopy::kept);
        EXPECT_EQ(stored(), before) << "The start commits nothing.";
        EXPECT_FALSE(fs::exists(settledFile));
    }
}

// The record beside the disk that the guest's newest files hang on, after the guest wrote and was
// cut short before its write-back.
struct UntoldRow {
    const char* name;
    std::function<void(const fs::path& record, const GuestDiskWorkingCopyIdentity& folder)> damage;
};

const UntoldRow untoldRows[] = {
    {"Removed", [](const fs::path& record, const auto&) { fs::remove(record); }},
    {"Emptied", [](const fs::path& record, const auto&) { fs::resize_file(record, 0); }},
    {"Garbled",
     [](const fs::path& record, const auto&) {
         std::ofstream(record, std::ios::trunc) << "{\"workingCopy\": {\"device\": 2049, \"ino";
     }},
    // JSON naming the very folder, but a mark it never carried at a state the disk never took.
    {"Planted",
     [](const fs::path& record, const GuestDiskWorkingCopyIdentity& folder) {
         std::ofstream(record, std::ios::trunc)
             << nlohmann::json{{"workingCopy",
                                {{"device", folder.device},
                                 {"inode", folder.inode},
                                 {"bornSeconds", folder.bornSeconds},
                                 {"bornNanoseconds", folder.bornNanoseconds}}},
                               {"states",
                                {{{"generation", 7}, {"index", std::string(64, 'e')}, {"token", std::string(32, 'b')}}}}}
                    .dump();
     }},
};

void PrintTo(const UntoldRow& row, std::ostream* out) {
    *out << row.name;
}

class GuestDiskStartUntoldTest : public GuestDiskStartTest, public ::testing::WithParamInterface<UntoldRow> {};

// A start the record tells nothing removes nothing of the working copy: the guest's own (it carries
// the guest's mark) is kept and stored; any other is set aside whole, and the start says where.
TEST_P(GuestDiskStartUntoldTest, NothingOfTheWorkingCopyIsThrownAway) {
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "the folder carries the guest's mark" : "the folder carries no mark");
        makeBundle();
        if (!marked) {
            ASSERT_EQ(::removexattr(m_root.c_str(), "user.pelkovm.workingCopy"), 0) << std::strerror(errno);
        }
        {
            auto folder = OpenFolder::open(m_root);
            ASSERT_TRUE(folder);
            GetParam().damage(guestDiskSyncedRecord(m_disk), *guestDiskWorkingCopyIdentity(*folder));
        }
        GuestDiskStore(m_disk).checkOut(m_root);
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(m_bundle))
            if (entry.path().filename().string().starts_with(".disk.img.files.set-aside-"))
                aside.push_back(entry.path());
        if (marked) {
            EXPECT_EQ(listing(m_root), m_guest) << "The working copy is the guest's.";
            EXPECT_EQ(stored(), m_guest) << "The start stores what the disk lacked.";
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(guestDiskSetAsideSentence(m_disk), std::nullopt);
        } else {
            EXPECT_EQ(listing(m_root), m_snapshot) << "A new working copy is made from the disk.";
            ASSERT_EQ(aside.size(), 1u) << "The working copy is set aside in the bundle.";
            EXPECT_EQ(listing(aside.front()), m_guest) << "Nothing of it is lost.";
            EXPECT_EQ(guestDiskSetAsideSentence(m_disk),
                      "The record of the state the guest's working copy comes from is missing, damaged or of "
                      "another time, and the working copy carries no mark of the guest's own, so it is set "
                      "aside as '" +
                          aside.front().string() +
                          "' and a new one is made from the disk image; what the disk did not hold stays there.");
            fs::remove_all(aside.front());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Records, GuestDiskStartUntoldTest, ::testing::ValuesIn(untoldRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A record of what the disk did not take is measured on the bytes it writes: names of control
// characters, which JSON writes six bytes a byte, are named by the folders that hold them rather
// than in a record its reader refuses.
TEST(GuestDiskUnstoredRecordTest, ARecordOfNamesThatGrowInJSONStaysReadable) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path disk = fs::path(folder.path().toStdString()) / "disk.img";
    std::vector<GuestDiskUnstoredEntry> entries;
    const auto name = [](int i) { return std::string(249, char(1 + i % 30)) + char('a' + i % 26); };
    for (int i = 0; i < 3000; ++i) {
        std::string path = name(i / 600);
        for (int level = 1; level < 5; ++level)
            path += "/" + name(i / (600 >> (level * 2)) + level * 7);
        entries.push_back({path, GuestDiskUnstoredReason::diskFull});
    }
    ASSERT_EQ(writeGuestDiskUnstored(disk, entries), 0);
    const auto read = readGuestDiskUnstored(disk);
    ASSERT_TRUE(read) << "The reader takes what the writer wrote.";
    for (const GuestDiskUnstoredEntry& entry : entries)
        EXPECT_TRUE(std::any_of(read->begin(), read->end(), [&](const GuestDiskUnstoredEntry& kept) {
            return entry.path == kept.path || entry.path.starts_with(kept.path + "/");
        }));
}

}  // namespace
}  // namespace pelko::platform
