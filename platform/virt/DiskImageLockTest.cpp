// The disk lock keeps an image to one holder, in this process or another, and is
// gone when its holder is.
#include "platform/virt/DiskImageLock.h"

#include "platform/virt/DiskImageStorageDeviceAttachment.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace pelko::platform {
namespace {

class DiskImageLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running without a folder.
        ASSERT_TRUE(m_folder.isValid());
        // Creates an empty image; the tests only open and lock it, so it needs no content.
        std::ofstream(diskURL()).close();
    }
    std::filesystem::path diskURL() const { return m_folder.path().toStdString() + "/disk.img"; }
    // Must match the text DiskImageLock builds for diskImageInUse word for word.
    std::string inUse() const {
        return "The disk image '" + diskURL().string() + "' is in use by another virtual machine.";
    }
    QTemporaryDir m_folder;
};

TEST_F(DiskImageLockTest, SecondHolderInThisProcessIsRefusedUntilTheFirstLetsGo) {
    {
        const DiskImageLock first(diskURL());
        try {
            // With the default patience of zero the deadline has passed at the first refusal, so
            // this throws without sleeping.
            DiskImageLock second(diskURL());
            ADD_FAILURE() << "locked twice";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.code(), VirtError::Code::diskImageInUse);
            EXPECT_EQ(error.message(), inUse());
        }
    }
    // The first lock went with the block above, so the image is free again.
    EXPECT_NO_THROW(DiskImageLock{diskURL()});
}

// A patient lock waits for a holder that lets go meanwhile (a machine's warden on its way out),
// and is refused by one that keeps the image.
TEST_F(DiskImageLockTest, APatientLockWaitsForAHolderThatLetsGo) {
    const struct {
        const char* name;
        bool holderLetsGo;
    } rows[] = {{"lets go", true}, {"keeps it", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Held by pointer so that the thread can release the lock before the end of the row. In
        // the row that keeps it, the lock goes when the iteration ends, after the refusal.
        auto holder = std::make_unique<DiskImageLock>(diskURL());
        std::thread lettingGo([&] {
            if (!row.holderLetsGo)
                return;
            // Long enough for the patient lock to be refused at first and go through several of
            // its 50 ms retries.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            holder.reset();
        });
        std::optional<VirtError::Code> refused;
        try {
            // The 60 seconds are only an upper limit: the lock is taken at the first retry after
            // the holder lets go, some 200 ms in. The other row waits out its full second before
            // it is refused, which is why that one is short.
            DiskImageLock patient(diskURL(), std::chrono::seconds(row.holderLetsGo ? 60 : 1));
        } catch (const VirtError& error) {
            refused = error.code();
        }
        // The thread uses row and holder by reference, so it must end before they do. The catch
        // above lets a refusal reach this join; destroying a thread that is still joinable would
        // end the whole test program.
        lettingGo.join();
        EXPECT_EQ(refused, row.holderLetsGo ? std::nullopt : std::optional(VirtError::Code::diskImageInUse));
    }
}

TEST_F(DiskImageLockTest, HolderInAnotherProcessIsHonouredAndGoneWithIt) {
    // Two pipes set the order of the processes: the child reports on toParent that it has the
    // lock, then holds it until a byte arrives on toChild.
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    // Built before the fork, because making a string may allocate, which the child must not do.
    const std::string path = diskURL().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls between fork and _exit.
        const int fd = ::open(path.c_str(), O_RDONLY);
        // A plain flock on the child's own open of the image, without DiskImageLock, whose
        // constructor may allocate and throw.
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(toParent[1], &ok, 1);
        // Blocks here with the lock held while the parent makes its attempt.
        char go;
        (void)!::read(toChild[0], &go, 1);
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    char ok = 0;
    // Waits for the child's answer; without it the parent could try the image before the child has
    // locked it.
    ASSERT_EQ(::read(toParent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    EXPECT_THROW(DiskImageLock{diskURL()}, VirtError);

    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    int status = 0;
    // Only once the child has been reaped is it certain that its descriptor is closed and its lock
    // gone. The child never unlocks by itself, so the last check shows that exit alone frees the
    // image.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(toParent[0]);
    ::close(toChild[1]);
    EXPECT_NO_THROW(DiskImageLock{diskURL()});
}

TEST_F(DiskImageLockTest, MissingImageCannotBeLockedOrAttached) {
    const auto missing = diskURL().parent_path() / "missing.img";
    const std::string reason = "No such file or directory.";
    try {
        DiskImageLock lock(missing);
        ADD_FAILURE() << "locked a missing image";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.code(), VirtError::Code::invalidDiskImage);
        EXPECT_EQ(error.message(), "The disk image '" + missing.string() + "' cannot be opened: " + reason);
    }
    // Neither mode creates a missing file, so both fail for the same reason.
    for (const bool readOnly : {false, true}) {
        try {
            DiskImageStorageDeviceAttachment attachment(missing, readOnly);
            ADD_FAILURE() << "attached a missing image";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.message(),
                      "The disk image '" + missing.string() + "' cannot be attached: " + reason);
        }
    }
    try {
        // Asked read-only, since a folder opens for reading and is refused only for not being a
        // regular file; opening it for writing would fail with a system error instead.
        DiskImageStorageDeviceAttachment attachment(diskURL().parent_path(), true);
        ADD_FAILURE() << "attached a folder";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.message(), "The disk image '" + diskURL().parent_path().string() +
                                       "' cannot be attached: it is not a regular file.");
    }
    const DiskImageStorageDeviceAttachment attachment(diskURL(), true);
    EXPECT_TRUE(attachment.isReadOnly());
    EXPECT_EQ(attachment.url(), diskURL());
}

// A link swapped into the disk's place after the bundle was checked: the machine would write its
// target. A read-only image (the guest tools) may be reached through a link.
TEST_F(DiskImageLockTest, ALinkInTheDisksPlaceIsNeitherLockedNorAttachedForWriting) {
    const auto link = diskURL().parent_path() / "link.img";
    std::filesystem::create_symlink(diskURL(), link);
    // The system's text for ELOOP, which open gives when O_NOFOLLOW meets a link as the last path
    // component.
    const std::string reason = "Too many levels of symbolic links.";
    try {
        DiskImageLock lock(link);
        ADD_FAILURE() << "locked through a link";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.code(), VirtError::Code::invalidDiskImage);
        EXPECT_EQ(error.message(), "The disk image '" + link.string() + "' cannot be opened: " + reason);
    }
    try {
        // The attachment adds O_NOFOLLOW only when it opens for writing, so the same link passes
        // below as read-only.
        DiskImageStorageDeviceAttachment attachment(link, false);
        ADD_FAILURE() << "attached a link for writing";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.message(), "The disk image '" + link.string() + "' cannot be attached: " + reason);
    }
    EXPECT_NO_THROW(DiskImageStorageDeviceAttachment(link, true));
    // The image itself can still be locked: the refused attempts through the link left no lock on
    // it.
    EXPECT_NO_THROW(DiskImageLock{diskURL()});
}

}  // namespace
}  // namespace pelko::platform
