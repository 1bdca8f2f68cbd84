// Installing macOS into bundles made by initVM from tiny restore images: progress, the record
// afterwards, and the roads that must leave the VM not installed.
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMCreationTestSupport.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/WindowlessVMSession.h"
#include "platform/virt/DiskImageLock.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using pelko::platform::DiskImageLock;
using pelko::platform::VirtError;
namespace fs = std::filesystem;

namespace {

// While set, syncing a file named "disk.img" fails as a disk that lost the data would: the one
// fault an installer meets after its last byte is written.
std::atomic<bool> failDiskSync{false};

}  // namespace

// Defined in the test program under the C library's own name, so the installer's call to fsync
// arrives here. While failDiskSync is set, a descriptor open on a disk.img gets EIO; other
// descriptors, and calls made while the flag is clear, go on to the real function.
extern "C" int fsync(int fd) {
    if (failDiskSync) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink writes no terminating NUL, so the string is built from the returned length. A
        // length of 0 or -1 falls through to the real fsync.
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        // The folder is not compared, so a staged copy named disk.img fails just as one in the
        // bundle would.
        if (length > 0 && fs::path(std::string(target, std::size_t(length))).filename() == "disk.img") {
            errno = EIO;
            return -1;
        }
    }
    // RTLD_NEXT finds the next definition after this one. Calling fsync by name here would recurse
    // without end.
    static const auto realFsync = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return realFsync(fd);
}

namespace {

// Each test gets a fixture of its own, so VMs, images and locks made by one test are not seen by
// another.
class VMControllerInstall : public ::testing::Test {
protected:
    VMControllerInstall() : controller(folder.path() / "VMs") {}

    // Leaves a VM that is created but not installed. The image lies beside the VMs folder and
    // carries the VM's name, so two VMs of one test do not share an image.
    fs::path createVM(const std::string& name,
                      const pelko::platform::RestoreImageSpec& spec = smallRestoreImageSpec()) {
        const fs::path image = writeRestoreImage(folder.path(), spec, name + ".ipsw");
        std::ostringstream out;
        controller.initVMForName(name, smallInitOptions(image), out);
        return controller.bundleURLForName(name);
    }
    // Opens a new store for each read, so a test sees what was saved to the bundle and not what a
    // controller remembers.
    static VMStoredConfig stored(const fs::path& bundle) {
        return VMConfigStore(VMFileLayout(bundle)).load();
    }
    // The first bytes only: the disk is 20 GiB long.
    static std::string diskStart(const fs::path& bundle) {
        // Where the file gives fewer than eight bytes, the rest of the string stays NUL, so the
        // result is eight characters long in either case, as "PKVMBOOT" is.
        std::ifstream disk(bundle / "disk.img", std::ios::binary);
        std::string start(8, '\0');
        disk.read(start.data(), std::streamsize(start.size()));
        return start;
    }

    // Must stay above the controller: members are built in this order, and the controller's root
    // is taken from folder.path().
    BundleFolder folder;
    VMController controller;
};

}  // namespace

TEST_F(VMControllerInstall, ReportsProgressAndRecordsTheInstalledSystem) {
    auto spec = smallRestoreImageSpec();
    spec.operatingSystemVersion = {14, 6, 0};
    spec.buildVersion = "23G80";
    spec.payloadSize = 3 << 20;  // three chunks of the installer
    const fs::path bundle = createVM("Sonoma", spec);
    const VMStoredConfig before = stored(bundle);

    // The handler is called from the installer's thread, so the list is guarded there. The reads
    // below come after the install has returned.
    std::mutex mutex;
    std::vector<std::pair<double, std::optional<std::string>>> calls;
    controller.installVMWithProgress(bundle, [&](double fraction, std::optional<std::string> status) {
        const std::lock_guard lock(mutex);
        calls.emplace_back(fraction, status);
    });

    // An assertion that stops the test, since front() and back() of an empty vector are undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_GT(calls.front().first, 0.0) << "no call for the initial value";
    EXPECT_EQ(calls.back().first, 1.0);
    EXPECT_EQ(calls.back().second, "100% completed");
    // Strictly rising: a repeated fraction would fail as surely as a falling one.
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_GT(calls[i].first, calls[i - 1].first);

    const VMStoredConfig after = stored(bundle);
    EXPECT_TRUE(after.installed);
    EXPECT_EQ(after.lastInstallBuild, "23G80");
    EXPECT_EQ(after.lastInstallVersion, "14.6.0");
    ASSERT_TRUE(after.lastInstallDate);
    // Equal times pass here and below, since creation and installation may fall within one tick of
    // the clock.
    EXPECT_GE(*after.lastInstallDate, before.createdAt);
    EXPECT_GE(after.modifiedAt, before.modifiedAt);
    // The installer writes to the staged copy, so finding its mark in the bundle's own disk.img
    // shows that the copy took the disk's place.
    EXPECT_EQ(diskStart(bundle), "PKVMBOOT");
}

// The whole output is compared, so a missing, extra or reordered line fails. A payload of 2 MiB is
// written in two chunks, which gives 1/2 and 2/2, hence the lines for 50% and 100% and none for
// 0%.
TEST_F(VMControllerInstall, TerminalFormPrintsItsProgressAndOutcome) {
    auto spec = smallRestoreImageSpec();
    spec.payloadSize = 2 << 20;
    createVM("Sequoia", spec);
    std::ostringstream out;
    controller.installVMForName("Sequoia", out);
    EXPECT_EQ(
        out.str(),
        "Install progress: 50% completed\n"
        "Install progress: 100% completed\n"
        "Installation completed successfully.\n"
        "Metadata updated for Sequoia. Consider enabling Remote Login (SSH) inside the guest for headless "
        "workflows.\n"
        "Reminder: Apple's EULA requires macOS guests to run on Apple-branded hardware.\n");
    // The spec's version and build were left as smallRestoreImageSpec() sets them; versionText()
    // joins the three numbers 15, 1 and 0 with dots.
    const VMStoredConfig after = stored(controller.bundleURLForName("Sequoia"));
    EXPECT_TRUE(after.installed);
    EXPECT_EQ(after.lastInstallBuild, "24B83");
    EXPECT_EQ(after.lastInstallVersion, "15.1.0");
}

TEST_F(VMControllerInstall, AStaleLockIsRemovedAndTheInstallGoesOn) {
    const fs::path bundle = createVM("Stale");
    // The lock names a process that has ended, and is of the embedded kind while installVM()
    // claims as cli: the takeover depends on the owner being dead, not on its kind.
    writeVMLockOwner(VMLockOwner::embedded(deadProcessID()), bundle / "quenby.pid");
    std::ostringstream out;
    controller.installVM(bundle, out);
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    EXPECT_TRUE(stored(bundle).installed);
}

// The cases share one bundle and run in both forms, so each must also leave it fit for the next
// attempt. The two forms differ in how they report a failure: lockBundleDisk() turns a VirtError
// into printed text and a VMError only when it has a stream.
TEST_F(VMControllerInstall, FailuresLeaveTheVMNotInstalled) {
    const fs::path bundle = createVM("Failing");
    const fs::path image = stored(bundle).restoreImagePath;
    const std::string imageBytes = readText(image);
    // An empty terminalMessage means the terminal form is to throw a VirtError. An empty appCode
    // means the app form is to throw a VMError with appMessage.
    struct Case {
        const char* what;
        std::function<std::shared_ptr<void>()> arrange;  // holds what it set up until the install ends
        std::string terminalMessage;                     // the sentence the terminal form ends with
        std::optional<VirtError::Code> appCode;          // the platform's error of the app form, if any
        std::string appMessage;                          // else its sentence
    } cases[] = {
        {"a live process holds the lock",
         [&] {
             // The parent process is alive and is not this one, so the lock can be neither taken
             // over as stale nor mistaken for the test's own.
             writeVMLockOwner(VMLockOwner::cli(getppid()), bundle / "quenby.pid");
             // A shared_ptr holding null still runs its deleter when the last copy goes, which
             // makes it a scope guard that removes the lock.
             return std::shared_ptr<void>(nullptr, [&](void*) { removeVMLock(bundle / "quenby.pid"); });
         },
         "VM 'Failing' appears to be running. Stop it before installing.", std::nullopt,
         "VM 'Failing' appears to be running. Stop it before installing."},
        {"the disk is in use",
         [&] { return std::static_pointer_cast<void>(std::make_shared<DiskImageLock>(bundle / "disk.img")); },
         "Installation did not complete.", VirtError::Code::diskImageInUse, ""},
        {"the image is cut short",
         [&] {
             // Only the file is shortened; the deleter writes back the bytes read before the first
             // case, so the app form's round starts from a whole image again.
             fs::resize_file(image, imageBytes.size() - 1000);
             return std::shared_ptr<void>(nullptr, [&](void*) { writeText(image, imageBytes); });
         },
         "", VirtError::Code::invalidRestoreImage, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(terminal ? "terminal form" : "app form");
            // Declared outside the try block, so the obstacle is still in place while the record
            // and disk are checked, and is gone before the next round arranges its own.
            const auto arranged = c.arrange();
            std::ostringstream out;
            try {
                if (terminal)
                    controller.installVM(bundle, out);
                else
                    controller.installVMWithProgress(bundle, [](double, std::optional<std::string>) {});
                ADD_FAILURE() << "installed";
            } catch (const VMError& error) {
                EXPECT_EQ(error.message(), terminal ? c.terminalMessage : c.appMessage);
            } catch (const VirtError& error) {
                // In the app form an absent appCode equals no code, so a VirtError fails the case
                // that expects a VMError. In the terminal form it passes only where no sentence is
                // expected.
                EXPECT_TRUE(terminal ? c.terminalMessage.empty() : c.appCode == error.code()) << error.what();
            }
            // The other two refusals come before lockBundleDisk() is reached and print nothing.
            if (terminal && c.appCode == VirtError::Code::diskImageInUse) {
                EXPECT_NE(out.str().find("Installation failed: "), std::string::npos) << out.str();
            }
            const VMStoredConfig after = stored(bundle);
            EXPECT_FALSE(after.installed);
            EXPECT_FALSE(after.lastInstallBuild || after.lastInstallVersion || after.lastInstallDate);
            EXPECT_NE(diskStart(bundle), "PKVMBOOT");
        }
    }
}

TEST_F(VMControllerInstall, RefusesAMissingBundle) {
    // The name has the bundle suffix, so it is refused for its absence. The sentence expected
    // below differs from the one in missingBundleMessage().
    const fs::path missing = folder.path() / "VMs" / "None.PelkoVM";
    std::ostringstream out;
    try {
        controller.installVM(missing, out);
        ADD_FAILURE() << "installed";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "VM bundle '" + missing.string() + "' does not exist.");
    }
}

// All bytes are written, so the progress checks in install() pass and only its last look at the
// outcome's error can stop the record from being marked.
TEST_F(VMControllerInstall, AFailureAfterTheLastByteIsAFailure) {
    const fs::path bundle = createVM("Unsynced");
    // Set only after createVM(), so that creating the disk is not what fails.
    failDiskSync = true;
    std::ostringstream out;
    try {
        controller.installVM(bundle, out);
        ADD_FAILURE() << "installed";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.code(), VirtError::Code::installationFailed) << error.what();
    }
    // The flag is global and outlives the fixture: left set, it would fail the disk syncs of later
    // tests.
    failDiskSync = false;
    EXPECT_NE(out.str().find("Install progress: 100% completed\nInstallation failed: "), std::string::npos)
        << out.str();
    // This line is printed after the commit, so its absence goes with a record left unchanged.
    EXPECT_EQ(out.str().find("Metadata updated"), std::string::npos) << out.str();
    EXPECT_FALSE(stored(bundle).installed);
}

// Every operation that would take the bundle from under the installer, or whose save the
// installer's final save would undo, finds the VM running while the install holds its lock.
TEST_F(VMControllerInstall, TheBundleIsLockedForTheWholeInstall) {
    const fs::path bundle = createVM("Busy");
    std::ostringstream ignored;
    // Taken before the install so that the revert below has a snapshot to go back to and is
    // refused for the lock alone.
    controller.snapshot(bundle, "create", "blank", ignored);
    // A second controller on the same root, so the refusals must come from the bundle's lock file
    // and not from anything the installing controller remembers.
    const VMController other(folder.path() / "VMs");
    // Without a stream install() claims the lock as embedded; process 4242 would write
    // "embedded:4242" and a newline.
    const std::string lockText = "embedded:" + std::to_string(::getpid()) + "\n";
    struct Attempt {
        const char* what;
        std::function<void()> call;
        std::string refusal;
    } attempts[] = {
        {"rename", [&] { other.renameVM(bundle, "Moved"); },
         "VM 'Busy' is running. Stop it before renaming."},
        {"trash", [&] { other.moveVMToTrash(bundle); },
         "VM 'Busy' is running inside PelkoVM. Stop it before deleting."},
        {"revert", [&] { other.snapshot(bundle, "revert", "blank", ignored); },
         "Stop 'Busy' before reverting a snapshot."},
        {"settings", [&] { other.updateVMSettings(bundle, 2, 2, std::vector<SharedFolderConfig>{}); },
         "Stop VM 'Busy' before editing its settings."},
        {"start", [&] { other.makeWindowlessSession(bundle, true, std::nullopt); },
         "VM 'Busy' is already running inside PelkoVM."},
    };
    // The handler runs at every progress step, but the attempts are made at the first one only,
    // while install() still waits and holds the lock.
    std::once_flag tried;
    std::string lockDuringInstall;
    std::vector<std::pair<std::string, std::string>> refusals;
    controller.installVMWithProgress(bundle, [&](double, std::optional<std::string>) {
        std::call_once(tried, [&] {
            lockDuringInstall = readText(bundle / "quenby.pid");
            for (const auto& attempt : attempts) {
                try {
                    attempt.call();
                    // An operation that goes through is recorded as well, so it shows below as a
                    // mismatch with its expected refusal.
                    refusals.emplace_back(attempt.what, "done");
                } catch (const VMError& error) {
                    refusals.emplace_back(attempt.what, error.message());
                }
            }
        });
    });
    EXPECT_EQ(lockDuringInstall, lockText);
    // Stops the test unless all attempts were made, since the loop below uses one index for both
    // lists.
    ASSERT_EQ(refusals.size(), std::size(attempts));
    for (std::size_t i = 0; i < refusals.size(); ++i)
        EXPECT_EQ(refusals[i].second, attempts[i].refusal) << refusals[i].first;
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    EXPECT_TRUE(stored(bundle).installed);
    EXPECT_EQ(diskStart(bundle), "PKVMBOOT");
    // The refused settings call asked for 2, so a 1 here shows that nothing of it was saved.
    EXPECT_EQ(stored(bundle).cpus, 1);
}
