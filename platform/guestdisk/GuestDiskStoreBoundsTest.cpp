// What no reader takes (a path or a link's target past the host's, more entries than an index
// holds, more than the disk has room for) stays out of the commit, which stores the rest; it is
// recorded, kept by every start, and stored once it fits.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/FolderChain.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace pelko::platform::testing {
namespace {

namespace fs = std::filesystem;

// An entry of the working copy reached through a chain of `levels` folders named `chainName`
// under "deep" (none: the entry is `name` itself, relative to the folder), never through a link.
const std::string chainName(200, 'd');

std::optional<std::string> contentsAt(const fs::path& folder, int levels, const std::string& name) {
    UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; at && level < levels; ++level)
        at = UniqueFd(::openat(at.get(), level == 0 ? "deep" : chainName.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at && levels > 0)
        at = UniqueFd(::openat(at.get(), chainName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link: its target.
    std::string target(8192, '\0');
    const ssize_t length = at ? ::readlinkat(at.get(), name.c_str(), target.data(), target.size()) : -1;
    if (length >= 0)
        return target.substr(0, std::size_t(length));
    const UniqueFd file(at ? ::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!file)
        return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = ::read(file.get(), buffer, sizeof(buffer))) > 0;)
        bytes.append(buffer, std::size_t(got));
    return bytes;
}

bool writeAt(const fs::path& folder, int levels, const std::string& name, const std::string& contents,
             bool link) {
    UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; at && level <= levels && levels > 0; ++level) {
        const char* step = level == 0 ? "deep" : chainName.c_str();
        ::mkdirat(at.get(), step, 0755);
        at = UniqueFd(::openat(at.get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const std::string::size_type slash = name.find('/');
    if (at && slash != std::string::npos) {
        ::mkdirat(at.get(), name.substr(0, slash).c_str(), 0755);
        at = UniqueFd(::openat(at.get(), name.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (link)
        return at && ::symlinkat(contents.c_str(), at.get(), leaf.c_str()) == 0;
    const UniqueFd file(at ? ::openat(at.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                           : -1);
    return file && ::write(file.get(), contents.data(), contents.size()) == ssize_t(contents.size());
}

// What no reader takes is never written: an entry past a bound (a path or a link's target longer
// than any kept, one entry or one index byte past the count, a disk that has taken all the
// changes it can) stays out of the commit, which stores the rest, and stays in the working copy
// through the next start; the record beside the disk says so. Every other file comes back whole
// from the disk, and starts over the kept working copy and into an empty one both work.
TEST_F(GuestDiskStoreTest, ACommitThatWouldWriteWhatNoReaderTakesStoresTheRestAndKeepsIt) {
    struct Planted {
        int levels;  // of the chain of 200-byte names it lies in, 0 for none
        std::string name;
        bool stored;
        // A link to this target rather than a file.
        std::string target = {};
        // A file of this many bytes rather than its name's.
        std::size_t bytes = 0;
        std::string contents() const {
            return !target.empty() ? target : bytes > 0 ? std::string(bytes, 'x') : "planted " + name;
        }
    };
    struct Case {
        const char* name;
        GuestDiskBounds bounds;
        std::vector<Planted> planted;
        // The reason the sentence gives, when anything is left out.
        const char* reason = "";
        // The disk's state before the guest's first commit.
        std::function<void(const fs::path& disk)> plant = {};
        // What the commit of the planted entries says, when it fails.
        std::string failure = {};
    };
    // "deep/", 20 folders of 200 bytes and their slashes: 4,025 bytes, then the file's name.
    const auto deepFile = [](std::size_t pathLength, bool stored) {
        return Planted{20, std::string(pathLength - 5 - 20 * 201, 'f'), stored};
    };
    std::vector<Planted> manyFiles;
    for (int i = 0; i < 10; ++i)
        manyFiles.push_back({0, "new/f" + std::to_string(i), i < 9});
    const Case cases[] = {
        {"a path of 4,094 bytes", {}, {deepFile(4094, true)}},
        {"a path of 4,095 bytes, the longest kept", {}, {deepFile(4095, true)}},
        {"a path of 4,096 bytes", {}, {deepFile(4096, false)}, "paths longer than the disk keeps"},
        {"a path of 4,097 bytes", {}, {deepFile(4097, false)}, "paths longer than the disk keeps"},
        // Linux keeps no longer link target; a disk holding one is read without it (below).
        {"a link to a target of 4,095 bytes, the longest kept",
         {},
         {{0, "new/link", true, std::string(guestPathLimit, 't')}}},
        {"21 folders of 200-byte names, 4,221 bytes of path and more",
         {},
         {{21, "f", false}},
         "paths longer than the disk keeps"},
        // The guest's other files take 6 items: "other", "other/a.txt" and its extent, "other/sub",
        // "other/sub/b.txt" and its extent; "new" takes one more, and each file two.
        {"one entry past the count",
         {6 + 1 + 2 * 9, guestDiskIndexLimit},
         manyFiles,
         "the guest holds more files than the disk can list"},
        // What holding the index takes counts too: a start with the machine's memory would refuse
        // it. The other files take four entries, two extents and 40 bytes of path, "new" one
        // entry and 3 bytes, each file one entry, an extent and 6 bytes.
        {"one entry past what the machine's memory holds",
         {guestDiskIndexItemLimit, guestDiskIndexLimit,
          guestDiskIndexMemory({4 + 1 + 9, 2 + 9, 40 + 3 + 9 * 6})},
         manyFiles,
         "the guest holds more files than the disk can list"},
        // The other files take 260 bytes of index, "new" 12, "new/short" 110, each of the others
        // about 355: the last would take it past 1,700.
        {"an entry that would take the index past its length",
         {guestDiskIndexItemLimit, 1700},
         {{0, "new/short", true},
          {0, "new/" + std::string(250, 'l'), true},
          {0, "new/x" + std::string(250, 'l'), true},
          {0, "new/y" + std::string(250, 'l'), true},
          {0, "new/z" + std::string(250, 'l'), false}},
         "the guest holds more files than the disk can list"},
        // The disk's region holds 8 MiB less two slots.
        {"a file larger than the room the disk has left",
         {},
         {{0, "new/big", false, {}, 9 << 20}, {0, "new/small", true}},
         "the disk is full"},
        {"a disk that has taken all the changes it can",
         {},
         {{0, "new/f", false}},
         "the disk has taken all the changes it can",
         [](const fs::path& disk) {
             testing::GuestDiskState(2).generation(GuestDiskStoreFile::lastGeneration - 1).writeTo(disk);
         },
         "cannot be written: the disk has taken all the changes it can."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(16 << 20);
        if (c.plant)
            c.plant(disk);
        const fs::path root = emptyFolder();
        writeFile(root / "other/a.txt", "a");
        writeFile(root / "other/sub/b.txt", "b");
        GuestDiskStore store(disk, c.bounds);
        store.commit(root);
        const auto others = listing(root / "other");
        for (const Planted& planted : c.planted)
            ASSERT_TRUE(
                writeAt(root, planted.levels, planted.name, planted.contents(), !planted.target.empty()));
        try {
            store.commit(root);
            EXPECT_EQ(c.failure, "");
        } catch (const VirtError& error) {
            EXPECT_EQ(error.message(),
                      "The guest's files in the disk image '" + disk.string() + "' " + c.failure);
        }
        // Into an empty working copy: what was stored, whole.
        const fs::path peek = emptyFolder();
        GuestDiskStore(disk, c.bounds).checkOut(peek);
        EXPECT_EQ(listing(peek / "other"), others);
        // Over the kept working copy: nothing lost.
        GuestDiskStore(disk, c.bounds).checkOut(root);
        EXPECT_EQ(listing(root / "other"), others);
        bool allStored = true;
        for (const Planted& planted : c.planted) {
            SCOPED_TRACE(planted.name.substr(0, 20) + " (" + std::to_string(planted.name.size()) + " bytes)");
            EXPECT_EQ(contentsAt(root, planted.levels, planted.name), planted.contents());
            EXPECT_EQ(contentsAt(peek, planted.levels, planted.name),
                      planted.stored ? std::optional(planted.contents()) : std::nullopt);
            allStored = allStored && planted.stored;
        }
        const auto sentence = guestDiskUnstoredSentence(disk);
        if (allStored) {
            EXPECT_EQ(sentence, std::nullopt);
        } else {
            ASSERT_TRUE(sentence);
            EXPECT_NE(sentence->find(std::string("(") + c.reason + ")"), std::string::npos) << *sentence;
        }
        // A further start of a store of the default bounds takes the disk as it is.
        EXPECT_NO_THROW(GuestDiskStore(disk).restore(emptyFolder()));
        pelko::testing::cutFolderChain(root / "deep", chainName);
        pelko::testing::cutFolderChain(peek / "deep", chainName);
    }
}

// A guest past a bound goes on: its later changes are stored, what did not fit is tried again at
// each commit, kept by every start meanwhile, and stored once there is room, and then the record
// is gone.
TEST_F(GuestDiskStoreTest, AGuestPastABoundKeepsCommittingAndCatchesUpWhenThereIsRoom) {
    struct Case {
        const char* name;
        GuestDiskBounds bounds;
        std::uint64_t diskSize;
        // Of each of the five new files; 0 for their number's.
        std::size_t bytes;
        GuestDiskUnstoredReason reason;
        const char* said;
    };
    const Case cases[] = {
        // "a.txt" and its extent, "new", then five files of two items each: the fifth is left out.
        {"one entry past the count",
         {2 + 1 + 2 * 4, guestDiskIndexLimit},
         16 << 20,
         0,
         GuestDiskUnstoredReason::tooMany,
         "the guest holds more files than the disk can list"},
        // "a.txt", "new" and four files of 6 bytes of path: the memory for those and not a fifth.
        {"one entry past what the machine's memory holds",
         {guestDiskIndexItemLimit, guestDiskIndexLimit,
          guestDiskIndexMemory({1 + 1 + 4, 1 + 4, 5 + 3 + 4 * 6})},
         16 << 20,
         0,
         GuestDiskUnstoredReason::tooMany,
         "the guest holds more files than the disk can list"},
        // The region holds 2 MiB less two slots: four files of 450 KiB and not a fifth.
        {"a disk with room for four of the five",
         {},
         4 << 20,
         450 << 10,
         GuestDiskUnstoredReason::diskFull,
         "the disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(c.diskSize);
        GuestDiskStore store(disk, c.bounds);
        const fs::path root = emptyFolder();
        writeFile(root / "a.txt", "before");
        store.commit(root);
        for (int i = 0; i < 5; ++i)
            writeFile(root / "new" / ("f" + std::to_string(i)),
                      c.bytes > 0 ? std::string(c.bytes, char('0' + i)) : std::to_string(i));
        // Stamps to trust: the start below, which commits the kept working copy whole, then finds
        // the stored files unchanged rather than storing them again on a disk with no room.
        waitPastChangeTimes(root);
        store.commit(root, {"new"});
        const std::vector<GuestDiskUnstoredEntry> leftOut{{"new/f4", c.reason}};
        EXPECT_EQ(readGuestDiskUnstored(disk), leftOut);
        const auto sentence = guestDiskUnstoredSentence(disk);
        ASSERT_TRUE(sentence);
        EXPECT_NE(sentence->find(std::string("(") + c.said + "): 'new/f4', kept in"), std::string::npos)
            << *sentence;

        // A later edit is stored; what is left out stays recorded, and a start keeps it.
        writeFile(root / "a.txt", "after");
        store.commit(root, {"a.txt"});
        EXPECT_EQ(readGuestDiskUnstored(disk), leftOut);
        const fs::path peek = emptyFolder();
        store.restore(peek);
        EXPECT_EQ(listing(peek)["a.txt"], "420 = after");
        EXPECT_FALSE(fs::exists(peek / "new/f4"));
        const auto kept = listing(root);
        GuestDiskStore(disk, c.bounds).checkOut(root);
        EXPECT_EQ(listing(root), kept);

        // Room made: the next commit of anything stores what waited, and the record goes.
        fs::remove(root / "new/f0");
        store.commit(root, {"new/f0"});
        EXPECT_EQ(readGuestDiskUnstored(disk), std::vector<GuestDiskUnstoredEntry>{});
        EXPECT_FALSE(fs::exists(guestDiskUnstoredRecord(disk)));
        EXPECT_EQ(guestDiskUnstoredSentence(disk), std::nullopt);
        const fs::path again = emptyFolder();
        store.restore(again);
        EXPECT_EQ(listing(again), listing(root));
        fs::remove(disk);
    }
}

// A record that cannot be read tells nothing of what was left out: the next commit looks at the
// whole working copy and writes the record anew, so the next start keeps what it names.
TEST_F(GuestDiskStoreTest, ARecordThatCannotBeReadIsWrittenAnewFromTheWholeWorkingCopy) {
    const fs::path disk = makeDisk(16 << 20);
    // "a.txt" and its extent, "new", "new/f0" and its extent: "new/f1" is left out.
    GuestDiskStore store(disk, {2 + 1 + 2, guestDiskIndexLimit});
    const fs::path root = path("root");
    writeFile(root / "a.txt", "a");
    writeFile(root / "new/f0", "0");
    writeFile(root / "new/f1", "1");
    store.commit(root);
    const std::vector<GuestDiskUnstoredEntry> leftOut{{"new/f1", GuestDiskUnstoredReason::tooMany}};
    ASSERT_EQ(readGuestDiskUnstored(disk), leftOut);
    std::ofstream(guestDiskUnstoredRecord(disk)) << "damaged";
    store.commit(root, {});
    EXPECT_EQ(readGuestDiskUnstored(disk), leftOut);
    const auto before = listing(root);
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(listing(root), before);
}

// A disk an earlier version wrote with a path or a link target longer than any kept opens with
// that entry (and what is under it) left out, never refused whole; the next commit writes a state
// without it and gives its blocks back.
TEST_F(GuestDiskStoreTest, ADiskHoldingWhatNoReaderTakesOpensWithoutIt) {
    const std::string tooLong(guestPathLimit + 1, 'a');
    struct Case {
        const char* name;
        std::function<void(testing::GuestDiskState&)> plant;
    };
    const Case cases[] = {
        {"a folder whose path is longer than any kept, with a file in it",
         [&](testing::GuestDiskState& state) {
             state.folder("Users/" + tooLong).file("Users/" + tooLong + "/f", std::string(10000, 'x'));
         }},
        {"a file whose path is longer than any kept",
         [&](testing::GuestDiskState& state) { state.file("Users/" + tooLong, std::string(10000, 'x')); }},
        {"a link whose target is longer than any kept",
         [&](testing::GuestDiskState& state) { state.link("Users/link", tooLong); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(4 << 20);
        testing::GuestDiskState state(2);
        state.folder("Users").file("Users/kept.txt", "kept");
        c.plant(state);
        state.file("Users/later.txt", "later").writeTo(disk);
        const fs::path root = emptyFolder();
        GuestDiskStore store(disk);
        store.checkOut(root);
        EXPECT_EQ(listing(root), (std::map<std::string, std::string>{{"Users", "493"},
                                                                     {"Users/kept.txt", "420 = kept"},
                                                                     {"Users/later.txt", "420 = later"}}));
        writeFile(root / "Users/new.txt", "new");
        store.commit(root);
        const fs::path peek = emptyFolder();
        GuestDiskStore(disk).restore(peek);
        EXPECT_EQ(listing(peek), listing(root));
        fs::remove(disk);
    }
}

}  // namespace
}  // namespace pelko::platform::testing
