// What the record beside the disk says at each end of a commit: what either state leaves out until
// the switch, what the new state leaves out after it, and, when no state can hold the commit's
// changes, those beside what either state leaves out.
#include "platform/guestdisk/GuestDiskUnstoredLedger.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using Reason = GuestDiskUnstoredReason;
using Entries = std::vector<GuestDiskUnstoredEntry>;

TEST(GuestDiskUnstoredLedgerTest, EachEndOfACommitLeavesTheRecordNamingWhatTheDiskLacks) {
    struct Case {
        const char* name;
        bool revisits;
        std::function<void(GuestDiskUnstoredLedger&)> end;
        Entries recorded;
    };
    // The record names "a" and "b"; the commit does not store "a" again, and stores "m", "n" and
    // "n/x" anew; the guest removed "b" meanwhile.
    const Entries before{{"a", Reason::diskFull}, {"b", Reason::diskFull}};
    const Case cases[] = {
        {"a new state made current",
         true,
         [](GuestDiskUnstoredLedger& l) { l.recordUnstored(); },
         {{"a", Reason::diskFull}}},
        {"a commit that did not look at the record again", false,
         [](GuestDiskUnstoredLedger& l) { l.recordUnstored(); }, before},
        {"until the switch", true, [](GuestDiskUnstoredLedger& l) { l.recordUnstoredByEither(); }, before},
        {"no room for the index, once the record names what either state lacks",
         true,
         [](GuestDiskUnstoredLedger& l) {
             l.recordUnstoredByEither();
             l.recordStoredAnewAsUnstored(Reason::diskFull);
         },
         {{"a", Reason::diskFull},
          {"b", Reason::diskFull},
          {"m", Reason::diskFull},
          {"n", Reason::diskFull}}},
        {"no more changes taken",
         true,
         [](GuestDiskUnstoredLedger& l) { l.recordStoredAnewAsUnstored(Reason::noMoreChanges); },
         {{"a", Reason::diskFull},
          {"b", Reason::diskFull},
          {"m", Reason::noMoreChanges},
          {"n", Reason::noMoreChanges}}},
        {"a failure before the switch",
         true,
         [](GuestDiskUnstoredLedger& l) {
             l.recordAfterFailure({"asked"}, [](const std::string& path) { return path != "b"; });
         },
         {{"a", Reason::diskFull},
          {"asked", Reason::notWritten},
          {"m", Reason::notWritten},
          {"n", Reason::notWritten}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const fs::path disk = fs::path(folder.path().toStdString()) / "disk.img";
        std::ofstream(disk, std::ios::binary).put('\0');
        fs::resize_file(disk, 1 << 20);
        ASSERT_EQ(writeGuestDiskUnstored(disk, before), 0);
        const GuestDiskStoreFile file(disk, O_RDWR);
        GuestDiskUnstoredLedger ledger(file);
        std::vector<std::string> visited;
        if (c.revisits) {
            ledger.revisit({}, [&](const std::string& path) { visited.push_back(path); });
            EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));
        }
        ledger.leaveUnstored("a", Reason::diskFull);
        for (const char* path : {"m", "n", "n/x"})
            ledger.storeAnew(path);
        EXPECT_TRUE(ledger.anyForWantOfRoom());
        c.end(ledger);
        EXPECT_EQ(readGuestDiskUnstored(disk), c.recorded);
    }
}

TEST(GuestDiskUnstoredLedgerTest, ACommitLooksAgainAtWhatMayFitNowAndKeepsNamingTheRest) {
    // Left out for what they are: a FIFO, an overlong path, a link with an overlong target, and
    // "d-e", which byte order puts between "d" and what "d" holds. Left out for the disk or the
    // host: "b/y" and "f", which a commit may store now.
    const Entries before{{"a", Reason::notStorable}, {"b/x", Reason::pathTooLong},
                         {"b/y", Reason::diskFull},  {"c", Reason::targetTooLong},
                         {"d-e", Reason::notStorable}, {"d/e", Reason::notStorable},
                         {"f", Reason::notRead}};
    struct Case {
        const char* name;
        SlashPathSet lookedAt;
        std::vector<std::string> visited;
    };
    const Case cases[] = {
        {"nothing looked at", {}, {"b/y", "f"}},
        {"a folder looked at", {"d"}, {"b/y", "d/e", "f"}},
        {"an entry looked at", {"b/x", "zzz"}, {"b/x", "b/y", "f"}},
        {"everything looked at", {""}, {"a", "b/x", "b/y", "c", "d-e", "d/e", "f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const fs::path disk = fs::path(folder.path().toStdString()) / "disk.img";
        std::ofstream(disk, std::ios::binary).put('\0');
        fs::resize_file(disk, 1 << 20);
        ASSERT_EQ(writeGuestDiskUnstored(disk, before), 0);
        const GuestDiskStoreFile file(disk, O_RDWR);
        GuestDiskUnstoredLedger ledger(file);
        std::vector<std::string> visited;
        ledger.revisit(c.lookedAt, [&](const std::string& path) { visited.push_back(path); });
        EXPECT_EQ(visited, c.visited);
        // What was looked at is left out again but for "f", which the commit stored now.
        Entries expected;
        for (const GuestDiskUnstoredEntry& entry : before) {
            if (entry.path == "f")
                continue;
            if (std::find(visited.begin(), visited.end(), entry.path) != visited.end())
                ledger.leaveUnstored(entry.path, entry.reason);
            expected.push_back(entry);
        }
        ledger.recordUnstored();
        EXPECT_EQ(readGuestDiskUnstored(disk), expected);
    }
}

}  // namespace
}  // namespace pelko::platform
