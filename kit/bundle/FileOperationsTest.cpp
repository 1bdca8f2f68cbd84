/*
 * Runs the bundle file operations against real files in a temporary folder: writes that create or
 * replace a file, the clearing of leftover temporaries, and copies of files and folders. Each test
 * gets its own fixture, so nothing carries over to the next. A test arranges entries under root(),
 * calls the operation, then checks contents, the entries that remain or the FileSystemError
 * thrown. The atomic-write tests also count the folder's entries, since a stray temporary would
 * not show in the target's contents.
 */
#include "kit/bundle/FileOperations.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/FileSizeLimit.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <functional>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

class FileOperations : public ::testing::Test {
protected:
    fs::path root() const { return m_directory.path().toStdString(); }
    QTemporaryDir m_directory;
};

}  // namespace

TEST_F(FileOperations, WriteDataCreatesTheFolderChainFirst) {
    const fs::path target = root() / "a/b/Dev.PelkoVM/HardwareModel.bin";
    // The length is given because the bytes hold a NUL: 5 + 1 + 5 = 11, where a plain C string
    // would end after "model".
    writeData(QByteArray("model\0bytes", 11), target);
    EXPECT_EQ(readText(target), std::string("model\0bytes", 11));
    // The chain and the target exist by now, so this write must replace; the shorter contents show
    // that no tail of the first 11 bytes survives.
    writeData(QByteArray("new"), target);
    EXPECT_EQ(readFileContents(target), "new");
}

TEST_F(FileOperations, WriteDataFailsWhereAFileBlocksTheFolder) {
    writeText(root() / "file", "x");
    // "file" is a regular file, so no folder can be made below it; that failure must arrive as a
    // FileSystemError too.
    EXPECT_THROW(writeData(QByteArray("x"), root() / "file/inner/x.bin"), FileSystemError);
}

TEST_F(FileOperations, ReadErrorsAreSentencesNamingThePath) {
    try {
        readFileContents(root() / "missing.json");
        ADD_FAILURE() << "read a missing file";
    } catch (const FileSystemError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text,
                  "Could not read '" + (root() / "missing.json").string() + "': No such file or directory.");
    }
    EXPECT_THROW(readFileContents(root()), FileSystemError);  // a folder
}

TEST_F(FileOperations, AtomicWritesWorkOnPathsThatAreNotUTF8) {
    // E9 opens a three-byte UTF-8 sequence, and the "." after it cannot continue one, so the name
    // is invalid UTF-8.
    const fs::path odd = root() / "caf\xE9.json";
    writeFileAtomically(odd, "one");
    writeFileAtomically(odd, "two");
    EXPECT_EQ(readFileContents(odd), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
    fs::remove(odd);  // QTemporaryDir cannot name it to remove it
}

TEST_F(FileOperations, AnAtomicWriteCutShortKeepsTheOldFile) {
    const fs::path target = root() / "config.json";
    writeText(target, "old");
    try {
        // The limit object is destroyed on leaving the try block, before the handler and the later
        // checks run.
        const pelko::testing::FileSizeLimit limit(16);
        writeFileAtomically(target, std::string(4096, 'x'));
        ADD_FAILURE() << "a write past the file-size limit succeeded";
    } catch (const FileSystemError& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
        // The sentence names the target the caller asked for, not the temporary beside it.
        EXPECT_EQ(std::string(error.what()), "Could not write '" + target.string() + "': File too large.");
    }
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

// What a write cut short left goes; what a live writer holds and what a person named stays. What
// bears a temporary's name but no writer makes (a FIFO, a link, a folder) may have been planted in
// a bundle from someone else: it goes as it stands, never followed, and none of it is waited on.
TEST_F(FileOperations, AbandonedWriteTemporariesAreRemovedAndNothingElse) {
    struct Entry {
        const char* name;
        enum Kind { file, heldFile, fifo, link, folder } kind;
        bool removed;
    };
    // The last four rows each miss the pattern in one way: capital hex digits, too few digits, no
    // leading dot, no suffix at all.
    const Entry entries[] = {
        {".config.json.tmp-0123456789abcdef", Entry::file, true},
        {".icon.png.tmp-fedcba9876543210", Entry::file, true},
        {".config.json.tmp-00000000000000ff", Entry::heldFile, false},
        {".config.json.tmp-1111111111111111", Entry::fifo, true},
        {".config.json.tmp-2222222222222222", Entry::link, true},
        {".config.json.tmp-3333333333333333", Entry::folder, true},
        {".config.json.tmp-0123456789ABCDEF", Entry::file, false},
        {".config.json.tmp-0123", Entry::file, false},
        {"config.json.tmp-0123456789abcdef", Entry::file, false},
        {"config.json", Entry::file, false},
    };
    // These descriptors carry the locks, so they must stay open across the first removal.
    std::vector<pelko::platform::UniqueFd> held;
    for (const Entry& entry : entries) {
        const fs::path path = root() / entry.name;
        switch (entry.kind) {
            case Entry::file:
                writeText(path, "partial");
                break;
            case Entry::heldFile:
                writeText(path, "being written");
                held.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                // A flock belongs to the open file description, so it also conflicts with a
                // separate open of the same file within this process.
                ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0);
                break;
            case Entry::fifo:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            case Entry::link:
                fs::create_symlink(entry.name, path);  // a loop
                break;
            case Entry::folder:
                fs::create_directory(path);
                break;
        }
    }
    removeAbandonedWriteTemporaries(root());
    // symlink_status looks at the entry itself; following the looped link would give an error
    // instead of an answer.
    for (const Entry& entry : entries)
        EXPECT_EQ(fs::exists(fs::symlink_status(root() / entry.name)), !entry.removed) << entry.name;

    // Once its writer is gone, the held one is a leftover too.
    held.clear();
    removeAbandonedWriteTemporaries(root());
    // Index 2 is the heldFile row, so this must change if the table is reordered.
    EXPECT_FALSE(fs::exists(root() / entries[2].name));
}

TEST_F(FileOperations, CopyItemReplacesAnExistingFile) {
    writeText(root() / "source", "new contents");
    // 29 bytes against 12: a copy that overwrote without truncating would leave 17 old bytes at
    // the end.
    writeText(root() / "target", "old contents that were longer");
    copyItem(root() / "source", root() / "target");
    EXPECT_EQ(readText(root() / "target"), "new contents");
    EXPECT_EQ(readText(root() / "source"), "new contents");
}

TEST_F(FileOperations, CopyItemReplacesAWholeFolder) {
    fs::create_directories(root() / "source/sub");
    writeText(root() / "source/sub/disk.img", "disk");
    // Neither "leftover" nor "stale" exists in the source, so merging the folders instead of
    // replacing the target would leave both behind.
    fs::create_directories(root() / "target/leftover");
    writeText(root() / "target/stale", "stale");
    copyItem(root() / "source", root() / "target");
    EXPECT_EQ(readText(root() / "target/sub/disk.img"), "disk");
    EXPECT_FALSE(fs::exists(root() / "target/stale"));
    EXPECT_FALSE(fs::exists(root() / "target/leftover"));
}

// A destination in someone else's bundle: a folder about as deep as a path goes goes with the
// 1,024 descriptors an ordinary user may hold, and a link goes as a link, what it names untouched.
TEST_F(FileOperations, CopyItemReplacesADeepFolderOrALinkAsItStands) {
    fs::create_directories(root() / "outside");
    writeText(root() / "outside/data", "someone's data");
    writeText(root() / "source", "new contents");
    const std::function<void(const fs::path&)> targets[] = {
        [](const fs::path& target) {
            fs::create_directory(target);
            // 2,000 levels of "/d" add 4,000 bytes, near the 4,096 of a Linux path, and outnumber
            // the 1,024 descriptors, so a removal holding one open per level would run out.
            ASSERT_TRUE(pelko::testing::makeFolderChain(target, 2000, "d"));
        },
        [&](const fs::path& target) { fs::create_directory_symlink(root() / "outside", target); },
    };
    for (const auto& makeTarget : targets) {
        makeTarget(root() / "target");
        // The body reports by its returned string, where empty means success.
        const std::string findings = pelko::testing::runUnprivileged(
            root(),
            [&]() -> std::string {
                copyItem(root() / "source", root() / "target");
                return readText(root() / "target") == "new contents" ? "" : "not copied";
            },
            1024);
        EXPECT_EQ(findings, "");
        EXPECT_EQ(readText(root() / "outside/data"), "someone's data");
        // The target is a plain file by now; it goes so that the next row can make its own entry
        // under the same name.
        fs::remove(root() / "target");
    }
}

TEST_F(FileOperations, CopyItemKeepsSparseFilesSparse) {
    const fs::path source = root() / "disk.img";
    writeText(source, "boot");
    // Growing the file writes no data, so all but the start of the 1 GiB is a hole.
    fs::resize_file(source, 1ULL << 30);
    copyItem(source, root() / "copy.img");
    struct stat info {};
    ASSERT_EQ(::stat((root() / "copy.img").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 1LL << 30);
    // st_blocks counts units of 512 bytes: a fully written copy would need 2,097,152 of them,
    // while this allows less than 1 MiB.
    EXPECT_LT(info.st_blocks * 512, 1LL << 20);
}

TEST_F(FileOperations, CopyItemOfAMissingSourceLeavesNoDestination) {
    writeText(root() / "target", "old");
    // The old target is lost even though nothing could be copied, so callers must not count on it
    // after a failure.
    EXPECT_THROW(copyItem(root() / "missing", root() / "target"), FileSystemError);
    EXPECT_FALSE(fs::exists(root() / "target"));
}
