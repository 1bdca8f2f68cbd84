// Runs build/bin/quenby create and install in a private home folder, with restore images made
// by pelkovm-restore-image, and checks what a user would see and what lands on disk.
#include "kit/bundle/VMConfigStore.h"
#include "peers/quenby/QuenbyTestSupport.h"
#include "platform/virt/DiskImageLock.h"
#include "platform/virt/MACAddress.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <fstream>

using namespace pelko::kit;
using pelko::testing::builtProgram;
using pelko::testing::Outcome;
using pelko::testing::runToEnd;
namespace fs = std::filesystem;

namespace {

// Drives the real quenby program from end to end: each test gets a new fixture, so a new temporary
// home, and the child processes see that folder as HOME. A test first makes a restore image there,
// then runs quenby with it and compares exit code, standard output and standard error with exact
// text. What landed on disk is read separately, through the config store and straight from the
// disk image, so the program's own messages are not taken as proof. Create has to come before
// install, because install works on the bundle and the image path that create recorded.
class QuenbyCreate : public ::testing::Test {
protected:
    fs::path home() const { return m_home.path().toStdString(); }
    fs::path bundle(const std::string& name) const { return home() / "VMs" / (name + ".PelkoVM"); }

    Outcome run(const QString& program, const QStringList& arguments) {
        // A copy of the whole environment with only HOME replaced: the child keeps the other
        // variables it needs, and the test process keeps its own HOME.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", m_home.path());
        return runToEnd(program, arguments, environment);
    }
    Outcome quenby(const QStringList& arguments) { return run(QUENBY_PATH, arguments); }

    // A restore image from the tool that ships beside quenby.
    fs::path makeImage(const std::string& fileName, const QStringList& options = {}) {
        const fs::path image = home() / fileName;
        const auto outcome = run(builtProgram("pelkovm-restore-image"),
                                 QStringList{QString::fromStdString(image.string())} + options);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a path.
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        return image;
    }

    // Loads from disk on each call, since the record is changed by another process; a config read
    // earlier stays as it was.
    static VMStoredConfig stored(const fs::path& bundle) {
        return VMConfigStore(VMFileLayout(bundle)).load();
    }
    // Eight bytes are exactly the length of "PKVMBOOT". If the file is missing or shorter, the
    // unread bytes stay NUL, so the result cannot equal that mark.
    static std::string diskStart(const fs::path& bundle) {
        std::ifstream disk(bundle / "disk.img", std::ios::binary);
        std::string start(8, '\0');
        disk.read(start.data(), std::streamsize(start.size()));
        return start;
    }

    // Removes the home with its images and bundles when the fixture is destroyed.
    QTemporaryDir m_home;
};

}  // namespace

TEST_F(QuenbyCreate, CreatesABundleAndInstallsMacOSIntoIt) {
    // The image's minimums equal the 1 CPU and 1 GiB requested below, so this also checks that a
    // value right at the limit is accepted.
    const fs::path image =
        makeImage("Sequoia.ipsw", {"--payload", "3M", "--min-cpus", "1", "--min-memory", "1G"});
    fs::create_directories(home() / "Shared" / "Docs");

    // Mixes the accepted spellings: 1024M must be reported as 1 GiB, the "~" must be stored as the
    // home path, and ":ro" makes the first folder read-only while the second, without a suffix,
    // stays writable.
    const auto created =
        quenby({"create", "Dev", "--restore-image", QString::fromStdString(image.string()), "--cpus", "1",
                "--memory", "1024M", "--disk", "21G", "--shared-folder", "~/Shared/Docs:ro",
                "--shared-folder", QString::fromStdString(home().string())});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(created.err, "");
    const fs::path dev = bundle("Dev");
    EXPECT_EQ(created.out, "Initialized macOS VM 'Dev' at " + dev.string() +
                               ".\n"
                               "Restore image: " +
                               image.string() +
                               "\n"
                               "Hardware model saved to " +
                               (dev / "HardwareModel.bin").string() +
                               "\n"
                               "Disk size: 21 GiB, Memory: 1 GiB, vCPUs: 1\n");
    for (const char* file :
         {"config.json", "disk.img", "HardwareModel.bin", "MachineIdentifier.bin", "AuxiliaryStorage.bin"})
        EXPECT_TRUE(fs::is_regular_file(dev / file)) << file;
    EXPECT_TRUE(fs::is_directory(dev / "Snapshots"));
    // Plain stat, because the check needs the allocated blocks as well as the length.
    struct stat disk {};
    ASSERT_EQ(::stat((dev / "disk.img").c_str(), &disk), 0);
    EXPECT_EQ(std::uint64_t(disk.st_size), 21ULL << 30);
    // st_blocks counts units of 512 bytes, so under 1 MiB means fewer than 2048 of them for a disk
    // 21 GiB long.
    EXPECT_LT(std::uint64_t(disk.st_blocks) * 512, 1ULL << 20) << "the disk image is sparse";

    const VMStoredConfig config = stored(dev);
    EXPECT_EQ(config.cpus, 1);
    EXPECT_EQ(config.memoryBytes, 1ULL << 30);
    EXPECT_EQ(config.diskBytes, 21ULL << 30);
    EXPECT_EQ(config.restoreImagePath, image.string());
    EXPECT_FALSE(config.installed);
    // Must stop the test on a mismatch, as the indexing below is unchecked. The folders are
    // expected in command-line order.
    ASSERT_EQ(config.sharedFolders.size(), 2u);
    EXPECT_EQ(config.sharedFolders[0].path, (home() / "Shared" / "Docs").string());
    EXPECT_TRUE(config.sharedFolders[0].readOnly);
    EXPECT_EQ(config.sharedFolders[1].path, home().string());
    EXPECT_FALSE(config.sharedFolders[1].readOnly);
    ASSERT_TRUE(config.macAddress);
    const auto address = pelko::platform::MACAddress::fromString(*config.macAddress);
    ASSERT_TRUE(address);
    // Both properties are bits of the first octet: 0x02 marks a locally administered address and
    // 0x01 a multicast one. A first octet of 0x02 passes both checks, 0x03 fails the second.
    EXPECT_TRUE(address->isLocallyAdministered());
    EXPECT_FALSE(address->isMulticast());

    const auto installed = quenby({"install", "Dev"});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    // The installer reports its first and last chunk always, the ones between at most ten times a
    // second: the middle line comes only when the install is that slow.
    std::string out = installed.out;
    // Only one occurrence is cut out, so a middle line printed twice would still fail the
    // comparison.
    if (const auto middle = out.find("Install progress: 66% completed\n"); middle != std::string::npos)
        out.erase(middle, std::string_view("Install progress: 66% completed\n").size());
    EXPECT_EQ(out,
              "[VMConfigurationBuilder] Network mode: nat\n"
              "[VMConfigurationBuilder] Using NAT networking\n"
              "Install progress: 33% completed\n"
              "Install progress: 100% completed\n"
              "Installation completed successfully.\n"
              "Metadata updated for Dev. Consider enabling Remote Login (SSH) inside the guest for headless "
              "workflows.\n"
              "Reminder: Apple's EULA requires macOS guests to run on Apple-branded hardware.\n");
    const VMStoredConfig after = stored(dev);
    EXPECT_TRUE(after.installed);
    EXPECT_EQ(after.lastInstallBuild, "24B83");
    EXPECT_EQ(after.lastInstallVersion, "15.1.0");
    EXPECT_TRUE(after.lastInstallDate);
    EXPECT_EQ(diskStart(dev), "PKVMBOOT");

    // Given the bundle's path here, where install was given the name. Only the text before the
    // date is compared, because the date differs on each run.
    const auto status = quenby({"status", QString::fromStdString(dev.string())});
    EXPECT_NE(status.out.find("Installed build: 24B83 (15.1.0), last install: "), std::string::npos)
        << status.out;
}

TEST_F(QuenbyCreate, InstallFailsAndLeavesTheVMNotInstalled) {
    const QStringList small{"--payload", "1M", "--min-cpus", "1", "--min-memory", "1G"};
    // Two images, so that cutting one short later leaves the other VM's image whole.
    const fs::path busyImage = makeImage("Busy.ipsw", small);
    const fs::path cutImage = makeImage("Cut.ipsw", small);
    for (const auto& [name, image] : {std::pair{"Busy", busyImage}, std::pair{"Cut", cutImage}}) {
        // The bare 1 and 20 have to count as GiB to reach the image's 1G minimum and the 20 GiB
        // disk floor.
        const auto created =
            quenby({"create", name, "--restore-image", QString::fromStdString(image.string()), "--cpus", "1",
                    "--memory", "1", "--disk", "20"});
        ASSERT_EQ(created.exitCode, 0) << created.err;
    }

    // The disk is held as a running machine would hold it.
    {
        // Held by the test process until the closing brace, so it covers the whole install run.
        const pelko::platform::DiskImageLock lock(bundle("Busy") / "disk.img");
        const auto outcome = quenby({"install", "Busy"});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_NE(outcome.out.find("Installation failed: "), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("Metadata updated"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err, "Installation did not complete.\n");
    }
    // Cut only after create has accepted the whole image, so it is install that meets the damage.
    // It then stops before printing anything to standard output, unlike the busy disk, whose
    // failure is reported there.
    fs::resize_file(cutImage, fs::file_size(cutImage) - 4096);
    const auto outcome = quenby({"install", QString::fromStdString(bundle("Cut").string())});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(cutImage.string()), std::string::npos) << outcome.err;

    for (const char* name : {"Busy", "Cut"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(stored(bundle(name)).installed);
        EXPECT_NE(diskStart(bundle(name)), "PKVMBOOT");
    }
}

TEST_F(QuenbyCreate, RefusalsSayWhyAndLeaveNoBundle) {
    // Needs 2 CPUs and 2 GiB, so each case below can break one limit and get the message for that
    // limit alone.
    const fs::path image =
        makeImage("Demanding.ipsw", {"--payload", "1M", "--min-cpus", "2", "--min-memory", "2G"});
    const QString imageArgument = QString::fromStdString(image.string());
    struct Case {
        const char* what;
        QStringList arguments;
        std::string err;
    } cases[] = {
        {"too few CPUs", {"--cpus", "1", "--memory", "2G"}, "CPU count 1 is below minimum required 2.\n"},
        {"too little memory",
         {"--cpus", "2", "--memory", "1G"},
         "Memory 1 GiB is below minimum required 2 GiB.\n"},
        {"a small disk",
         {"--cpus", "2", "--memory", "2G", "--disk", "19G"},
         "Disk size must be at least 20 GiB.\n"},
        {"a missing folder",
         {"--cpus", "2", "--shared-folder", "/no/such/folder:ro"},
         "Shared folder path /no/such/folder does not exist or is not a directory.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome =
            quenby(QStringList{"create", "Refused", "--restore-image", imageArgument} + c.arguments);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
        // Checks for the whole VMs folder, not just the bundle. The cases share one home, so a
        // folder left by one case would fail the later ones too.
        EXPECT_FALSE(fs::exists(home() / "VMs")) << "nothing is left behind";
    }

    // Sizes that are no sizes are usage errors (QuenbyOptionsTest); they leave nothing either.
    const auto fraction = quenby({"create", "Refused", "--memory", "1500M"});
    // 1500M is about 1.46 GiB, not a whole number as 1024M is. The exit code is 2, against 1 for
    // the well-formed requests refused above.
    EXPECT_EQ(fraction.exitCode, 2);
    EXPECT_FALSE(fs::exists(home() / "VMs"));
}
