// A mode a start cannot put back (the guest's file made immutable) stays in the record of widened
// modes and is told with why, through whatever is noted and forgotten meanwhile, and the next start
// tries again; a start killed at any step of that leaves the record whole, old or new.
#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskWidenedTestSupport.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/SystemCallKill.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pelko::testing::modeOf;
using pelko::testing::writeFile;

namespace pelko::platform::testing {
namespace {

// 0, or why the attribute could not be set: only root may make a file immutable.
int setImmutable(const fs::path& path, bool immutable) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return errno;
    int flags = 0;
    int error = ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (error == 0 && ::ioctl(file, FS_IOC_SETFLAGS, &flags) != 0)
        error = errno;
    ::close(file);
    return error;
}

GuestDiskWidenedEntry recordedAs(const fs::path& root, const std::string& path, mode_t before) {
    return {path, widenedAsItStands(root / path, before)};
}

// A working copy the disk holds, whose shut folder "Shut" (0500 for 0000) and file "stuck.txt"
// (0400 for 0000) a commit cut short left widened, the file made immutable since.
class GuestDiskWidenedStuckTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "CI runs as root, which alone may make a file immutable.";
            GTEST_SKIP() << "Only root may make a file immutable.";
        }
        ASSERT_TRUE(m_scratch.isValid());
        m_scratch.makeDisk();
        writeFile(m_root / "Shut/note.txt", "the guest's words");
        writeFile(m_root / "stuck.txt", "held fast");
        ::chmod((m_root / "Shut").c_str(), 0500);
        ::chmod((m_root / "stuck.txt").c_str(), 0400);
        GuestDiskStore(m_disk).commit(m_root);
        m_shut = recordedAs(m_root, "Shut", 0000);
        m_stuck = recordedAs(m_root, "stuck.txt", 0000);
        ASSERT_EQ(writeGuestDiskWidened(m_disk, {m_shut, m_stuck}), 0);
        ASSERT_EQ(setImmutable(m_root / "stuck.txt", true), 0) << "the file system takes no immutable files";
    }
    void TearDown() override {
        if (fs::exists(m_root / "stuck.txt"))
            setImmutable(m_root / "stuck.txt", false);
    }

    const WidenedScratch m_scratch;
    const fs::path m_disk = m_scratch.disk();
    const fs::path m_root = m_scratch.root();
    GuestDiskWidenedEntry m_shut;
    GuestDiskWidenedEntry m_stuck;
};

TEST_F(GuestDiskWidenedStuckTest, AModeNotPutBackStaysInTheRecordAndIsSaidUntilAStartPutsItBack) {
    {
        const pelko::testing::LogCapture log;
        GuestDiskStore store(m_disk);
        store.checkOut(m_root);
        EXPECT_EQ(modeOf(m_root / "Shut"), mode_t(0000));
        EXPECT_EQ(modeOf(m_root / "stuck.txt"), mode_t(0400));
        EXPECT_EQ(readGuestDiskWidened(m_disk), std::vector<GuestDiskWidenedEntry>{m_stuck});
        EXPECT_GE(
            log.count(QString::fromStdString("'" + (m_root / "stuck.txt").string() + "' keeps mode 0400")), 1)
            << log.text();
        EXPECT_GE(log.count(QString::fromUtf8(std::strerror(EPERM))), 1) << log.text();

        // What the guest's openers note and forget meanwhile leaves it in the record.
        const WideningNotes notes = store.widenedNotes().asNotes();
        WidenedMode opened{1, 2, 0000, 0700};
        ASSERT_TRUE(notes.before("Shut", opened));
        notes.done("Shut");
        EXPECT_EQ(readGuestDiskWidened(m_disk), std::vector<GuestDiskWidenedEntry>{m_stuck});
    }

    ASSERT_EQ(setImmutable(m_root / "stuck.txt", false), 0);
    GuestDiskStore store(m_disk);
    store.checkOut(m_root);
    EXPECT_EQ(modeOf(m_root / "stuck.txt"), mode_t(0000));
    EXPECT_EQ(store.currentIndex().at("stuck.txt").mode, 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(guestDiskWidenedRecord(m_disk))));
}

struct KillPoint {
    const char* name;
    // The system call the start is killed at, with an argument's bits; none: not killed.
    long call;
    unsigned argument;
    unsigned bits;
};

// The put-backs, then the record's rewrite: its new file made, flushed, renamed into place.
const KillPoint killPoints[] = {
    {"AtTheFirstPutBack", SYS_fchmod, 0, 0},
    {"AsTheNewRecordIsMade", SYS_openat, 2, O_CREAT},
    {"AsTheNewRecordIsFlushed", SYS_fsync, 0, 0},
    {"AsTheNewRecordIsRenamedIntoPlace", SYS_renameat, 0, 0},
    {"NotKilled", -1, 0, 0},
};

class GuestDiskWidenedStuckCutTest : public GuestDiskWidenedStuckTest,
                                     public ::testing::WithParamInterface<KillPoint> {};

TEST_P(GuestDiskWidenedStuckCutTest, AStartKilledWhileItRewritesTheRecordLeavesItWhole) {
    const KillPoint& point = GetParam();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        GuestDiskStore store(m_disk);
        const auto root = OpenFolder::open(m_root);
        if (point.call >= 0) {
            pelko::testing::killAtSystemCall(point.call, point.argument, point.bits);
            if (point.call == SYS_renameat)
                pelko::testing::killAtSystemCall(SYS_renameat2);
        }
        putBackGuestDiskWidened(m_disk, *root, store.widenedNotes());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFSIGNALED(status), point.call >= 0) << "status " << status;

    const auto record = readGuestDiskWidened(m_disk);
    ASSERT_TRUE(record) << "the record is not whole";
    const std::vector<GuestDiskWidenedEntry> before{m_shut, m_stuck};
    const std::vector<GuestDiskWidenedEntry> after{m_stuck};
    EXPECT_TRUE(*record == before || *record == after) << record->size() << " entries";

    ASSERT_EQ(setImmutable(m_root / "stuck.txt", false), 0);
    GuestDiskStore(m_disk).checkOut(m_root);
    EXPECT_EQ(modeOf(m_root / "Shut"), mode_t(0000));
    EXPECT_EQ(modeOf(m_root / "stuck.txt"), mode_t(0000));
    EXPECT_FALSE(fs::exists(fs::symlink_status(guestDiskWidenedRecord(m_disk))));
}

INSTANTIATE_TEST_SUITE_P(Points, GuestDiskWidenedStuckCutTest, ::testing::ValuesIn(killPoints),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform::testing
