// The record of what a guest's disk left out: written atomically and never through a link, read
// back as written, cleared when empty, never larger as written than its reader takes, and told in
// one sentence, also when it tells nothing sure.
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using Reason = GuestDiskUnstoredReason;

class GuestDiskUnstoredTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    fs::path folder() const { return fs::path(m_folder.path().toStdString()); }
    fs::path disk() const { return folder() / "disk.img"; }
    fs::path record() const { return folder() / ".disk.img.unstored"; }

    QTemporaryDir m_folder;
};

TEST_F(GuestDiskUnstoredTest, WhatIsWrittenIsReadBackAndToldInOneSentence) {
    const std::string notUTF8 = "odd\xff\x01name";
    struct Case {
        const char* name;
        std::vector<GuestDiskUnstoredEntry> written;
        std::vector<GuestDiskUnstoredEntry> read;
        std::optional<std::string> sentence;
    };
    // 4,000 bytes of path, a two-byte character across each place the sentence cuts it: the head
    // drops it whole, the tail keeps it whole.
    const std::string longPath =
        std::string(59, 'a') + "\u00e9" + std::string(3878, 'm') + "\u00e9" + std::string(59, 'z');
    const std::string inDisk = " in the disk image '" + disk().string() + "' (";
    const std::string kept = ", kept in '" + (folder() / ".disk.img.files").string() + "'.";
    const Case cases[] = {
        {"nothing left out", {}, {}, std::nullopt},
        {"one entry",
         {{"a/b", Reason::pathTooLong}},
         {{"a/b", Reason::pathTooLong}},
         "1 of the guest's files or folders is not stored, with everything it holds," + inDisk +
             "paths longer than the disk keeps): 'a/b'" + kept},
        {"entries of two reasons, some inside others, sorted",
         {{"z", Reason::tooMany},
          {"b/long", Reason::targetTooLong},
          {"a", Reason::tooMany},
          {"a/inside", Reason::tooMany},
          {"c", Reason::tooMany},
          {"d", Reason::tooMany}},
         {{"a", Reason::tooMany},
          {"b/long", Reason::targetTooLong},
          {"c", Reason::tooMany},
          {"d", Reason::tooMany},
          {"z", Reason::tooMany}},
         "5 of the guest's files and folders are not stored, with everything they hold," + inDisk +
             "links to targets longer than the disk keeps; the guest holds more files than the disk can "
             "list): 'a', 'b/long', 'c' and 2 more" +
             kept},
        {"an entry inside another, a name sorting between them",
         {{"a", Reason::tooMany}, {"a.txt", Reason::tooMany}, {"a/inside", Reason::tooMany}},
         {{"a", Reason::tooMany}, {"a.txt", Reason::tooMany}},
         "2 of the guest's files and folders are not stored, with everything they hold," + inDisk +
             "the guest holds more files than the disk can list): 'a' and 'a.txt'" + kept},
        {"a name that is not UTF-8 and holds a control",
         {{notUTF8, Reason::noMoreChanges}},
         {{notUTF8, Reason::noMoreChanges}},
         "1 of the guest's files or folders is not stored, with everything it holds," + inDisk +
             "the disk has taken all the changes it can): '" + notUTF8 + "'" + kept},
        {"entries the disk cannot hold, and one it could not read",
         {{"fifo", Reason::notStorable}, {"socket", Reason::notStorable}, {"link", Reason::notRead}},
         {{"fifo", Reason::notStorable}, {"link", Reason::notRead}, {"socket", Reason::notStorable}},
         "3 of the guest's files and folders are not stored, with everything they hold," + inDisk +
             "they could not be read; they are neither files, folders nor links): 'fifo', 'link' and "
             "'socket'" +
             kept},
        {"a name as long as a path, told by its ends",
         {{longPath, Reason::pathTooLong}},
         {{longPath, Reason::pathTooLong}},
         "1 of the guest's files or folders is not stored, with everything it holds," + inDisk +
             "paths longer than the disk keeps): '" + std::string(59, 'a') + "\u2026\u00e9" +
             std::string(59, 'z') + "'" + kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(writeGuestDiskUnstored(disk(), c.written), 0);
        EXPECT_EQ(fs::exists(record()), !c.written.empty());
        EXPECT_EQ(readGuestDiskUnstored(disk()), c.read);
        EXPECT_EQ(guestDiskUnstoredSentence(disk()), c.sentence);
        // Nothing is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()),
                  c.written.empty() ? 0 : 1);
    }
}

// More entries than a record lists are recorded as the folders that hold them: the same files
// stay kept.
TEST_F(GuestDiskUnstoredTest, MoreEntriesThanARecordListsAreRecordedAsTheirFolders) {
    std::vector<GuestDiskUnstoredEntry> entries;
    for (std::size_t i = 0; i <= guestDiskUnstoredLimit; ++i)
        entries.push_back({"full/of/files/" + std::to_string(i), Reason::tooMany});
    entries.push_back({"other", Reason::pathTooLong});
    ASSERT_EQ(writeGuestDiskUnstored(disk(), entries), 0);
    const std::vector<GuestDiskUnstoredEntry> expected{{"full/of/files", Reason::tooMany},
                                                       {"other", Reason::pathTooLong}};
    EXPECT_EQ(readGuestDiskUnstored(disk()), expected);
}

// A record that tells nothing sure is said all the same, as a record that cannot be read or one
// its writer could not write, without names or count.
TEST_F(GuestDiskUnstoredTest, ARecordThatTellsNothingSureIsSaid) {
    const std::string start = "Some of the guest's files may not be stored in the disk image '" +
                              disk().string() + "': the record of what it left out ";
    const std::string end = ", and they stay in '" + (folder() / ".disk.img.files").string() + "'.";
    struct Row {
        const char* name;
        std::string bytes;
        const char* said;
    };
    const Row rows[] = {
        {"no JSON", "entries: a/b", "cannot be read"},
        {"a path that leads out beside one that does not",
         R"({"entries":[{"path":"kept","reason":"tooMany"},{"path":"../up","reason":"tooMany"}]})",
         "cannot be read"},
        {"a reason that is no text", R"({"entries":[{"path":"kept","reason":7}]})", "cannot be read"},
        {"a record its writer could not write", "", "could not be written"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(record(), std::ios::binary) << row.bytes;
        EXPECT_EQ(readGuestDiskUnstored(disk()), std::nullopt);
        EXPECT_EQ(guestDiskUnstoredSentence(disk()), start + row.said + end);
    }
}

// A reason this version does not know, given by a later one, keeps its entry as any other: the
// record is read, the entry named, and written again as one of a reason not known.
TEST_F(GuestDiskUnstoredTest, AReasonOfALaterVersionKeepsItsEntry) {
    std::ofstream(record(), std::ios::binary)
        << R"({"entries":[{"path":"later","reason":"someLaterReason"},{"path":"many","reason":"tooMany"}]})";
    const std::vector<GuestDiskUnstoredEntry> read{{"later", Reason::unknown}, {"many", Reason::tooMany}};
    EXPECT_EQ(readGuestDiskUnstored(disk()), read);
    EXPECT_EQ(
        guestDiskUnstoredSentence(disk()),
        "2 of the guest's files and folders are not stored, with everything they hold, in the disk image '" +
            disk().string() +
            "' (the guest holds more files than the disk can list; a reason this version does not "
            "know): 'later' and 'many', kept in '" +
            (folder() / ".disk.img.files").string() + "'.");
    ASSERT_EQ(writeGuestDiskUnstored(disk(), read), 0);
    EXPECT_EQ(readGuestDiskUnstored(disk()), read);
}

// A record's size is that of its bytes as written: a name of control characters takes six bytes
// for each of them ("\u0001"). Entries that are too many or too long as written are recorded as
// the folders that hold them, as deep as fits, never as a record its reader refuses; entries that
// no record holds, not even as their top folders, leave a record that says so.
TEST_F(GuestDiskUnstoredTest, ARecordIsWrittenAsItsReaderTakesItWhateverItsNamesHold) {
    // Five levels of 250-byte names of control characters: a name for each level and file.
    const auto controlName = [](std::size_t i) {
        std::string name(250, '\x01');
        for (std::size_t at = 0; at < 4; ++at, i /= 31)
            name[at] = char(1 + i % 31);
        return name;
    };
    struct Row {
        const char* name;
        std::vector<GuestDiskUnstoredEntry> written;
        // The most parts of a path read back, and whether the record is one its writer could not write.
        std::size_t deepest;
        bool unwritten;
    };
    std::vector<GuestDiskUnstoredEntry> deepControls;
    // 3,000 files, ten to a folder four levels down: 22 MB as written, 7.6 MB as once estimated.
    for (std::size_t i = 0; i < 3000; ++i)
        deepControls.push_back({controlName(i / 1000) + "/" + controlName(i / 100) + "/" +
                                    controlName(i / 10 % 10) + "/" + controlName(i / 10) + "/" +
                                    controlName(i),
                                Reason::diskFull});
    std::vector<GuestDiskUnstoredEntry> fewControls(deepControls.begin(), deepControls.begin() + 100);
    std::vector<GuestDiskUnstoredEntry> tooManyAtTheTop;
    for (std::size_t i = 0; i <= guestDiskUnstoredLimit; ++i)
        tooManyAtTheTop.push_back({std::to_string(i), Reason::tooMany});
    const Row rows[] = {
        {"a few deep names of control characters", fewControls, 5, false},
        {"3,000 deep names of control characters", deepControls, 4, false},
        {"more entries at the top than a record holds", tooManyAtTheTop, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int written = writeGuestDiskUnstored(disk(), row.written);
        EXPECT_EQ(written, row.unwritten ? EFBIG : 0);
        EXPECT_LE(fs::file_size(record()), guestDiskUnstoredByteLimit);
        const auto read = readGuestDiskUnstored(disk());
        if (row.unwritten) {
            EXPECT_EQ(read, std::nullopt);
            EXPECT_NE(guestDiskUnstoredSentence(disk())->find("could not be written"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(read);
        // Every entry written is kept by one read back.
        std::size_t deepest = 0;
        for (const GuestDiskUnstoredEntry& entry : *read)
            deepest =
                std::max<std::size_t>(deepest, std::count(entry.path.begin(), entry.path.end(), '/') + 1);
        EXPECT_EQ(deepest, row.deepest);
        std::size_t held = 0;
        for (const GuestDiskUnstoredEntry& entry : row.written)
            held += std::any_of(read->begin(), read->end(), [&](const GuestDiskUnstoredEntry& kept) {
                return entry.path == kept.path || entry.path.starts_with(kept.path + "/");
            });
        EXPECT_EQ(held, row.written.size());
    }
}

// A record the host cannot take (its file system full, a limit on a file's size) leaves an empty
// one in place of the one before, which a host that takes nothing more still takes: the stop says
// that what the disk did not store is not known, where it said nothing or named less than there was.
TEST_F(GuestDiskUnstoredTest, ARecordTheHostCannotTakeIsSaid) {
    const std::vector<GuestDiskUnstoredEntry> before{{"old.txt", Reason::diskFull}};
    const std::vector<GuestDiskUnstoredEntry> now{{"note.txt", Reason::notWritten},
                                                  {"late.bin", Reason::notWritten}};
    struct Row {
        const char* name;
        // Where the disk lies, once the host has no room left there; nothing when this user cannot
        // make a host so.
        std::function<std::optional<fs::path>()> fullHost;
        std::function<void()> undo;
        int error;
    };
    std::optional<pelko::testing::TestVolume> volume;
    const Row rows[] = {
        {"a limit on a file's size", [&]() -> std::optional<fs::path> { return folder(); }, [] {}, EFBIG},
        {"a full file system",
         [&]() -> std::optional<fs::path> {
             volume.emplace(pelko::testing::TestVolume::tmpfs(64 << 10));
             if (!volume->isMounted())
                 return std::nullopt;
             EXPECT_EQ(writeGuestDiskUnstored(volume->root() / "disk.img", before), 0);
             std::ofstream fill(volume->root() / "fill", std::ios::binary);
             const std::string block(4096, 'f');
             for (int i = 0; i < 64 && fill; ++i)
                 fill.write(block.data(), std::streamsize(block.size()));
             return volume->root();
         },
         [&] { volume.reset(); }, ENOSPC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto place = row.fullHost();
        if (!place) {
            std::cout << "Skipped \"" << row.name << "\": mounting a small file system needs root.\n";
            continue;
        }
        const fs::path atDisk = *place / "disk.img";
        if (row.error == EFBIG) {
            ASSERT_EQ(writeGuestDiskUnstored(atDisk, before), 0);
        }
        // In a child, where the limit binds only it; a write past it fails rather than ends it.
        const pid_t child = ::fork();
        if (child == 0) {
            if (row.error == EFBIG) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit size{16, 16};
                ::setrlimit(RLIMIT_FSIZE, &size);
            }
            ::_exit(writeGuestDiskUnstored(atDisk, now) == row.error ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail as the host's";
        EXPECT_EQ(readGuestDiskUnstored(atDisk), std::nullopt);
        const auto sentence = guestDiskUnstoredSentence(atDisk);
        EXPECT_EQ(sentence, "Some of the guest's files may not be stored in the disk image '" +
                                atDisk.string() +
                                "': the record of what it left out could not be written, and they stay in '" +
                                (*place / ".disk.img.files").string() + "'.");
        row.undo();
    }
}

}  // namespace
}  // namespace pelko::platform
