// Installation onto a real disk image file: progress that follows the bytes, a
// disk that ends up holding the payload, and the disk lock that keeps it to one user.
#include "platform/virt/MacOSInstaller.h"

#include "platform/virt/DiskImageLock.h"
#include "platform/virt/RestoreImageFile.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtTestSupport.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include <mutex>
#include <thread>

namespace pelko::platform {
namespace {

// 2,621,440 bytes: two chunks of 1,048,576 and one of 524,288.
constexpr std::uint64_t kPayloadSize = (5 << 20) / 2;  // two and a half copy chunks

class MacOSInstallerTest : public ::testing::Test {
protected:
    // Writes just the restore image; the configuration waits for makeInstaller, so that a test can
    // choose the disk size.
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        RestoreImageSpec spec;
        spec.payloadSize = kPayloadSize;
        RestoreImageFile::write(imageURL(), spec);
    }

    std::filesystem::path folder() const { return m_folder.path().toStdString(); }
    std::filesystem::path imageURL() const { return folder() / "image.ipsw"; }
    std::filesystem::path diskURL() const { return folder() / "disk.img"; }

    // The configuration is made on the first call and kept. A later call gives a new machine and
    // installer on the same disk and ignores diskSize, unless m_configuration has been reset.
    std::shared_ptr<MacOSInstaller> makeInstaller(std::uint64_t diskSize = 8 << 20) {
        if (!m_configuration)
            m_configuration = testing::makeValidConfiguration(folder(), diskSize);
        auto machine =
            std::make_shared<VirtualMachine>(m_configuration, DispatchQueue::makeSerial("test.install"));
        return std::make_shared<MacOSInstaller>(machine, imageURL());
    }

    static Result<void> install(MacOSInstaller& installer) {
        return testing::waitForCompletion<void>(
            [&](auto completion) { installer.install(std::move(completion)); });
    }

    // A failed ASSERT leaves this helper, not the test that called it. An exception other than
    // VirtError is not caught here and fails the test.
    static void expectError(const Result<void>& result, VirtError::Code code, const std::string& message) {
        ASSERT_FALSE(result.ok());
        try {
            result.rethrowIfFailure();
        } catch (const VirtError& error) {
            EXPECT_EQ(error.code(), code);
            EXPECT_EQ(error.message(), message);
        }
    }

    // Reads the expected bytes back from the image, from payloadOffset to its end. It returns a
    // value, so it cannot use ASSERT_TRUE, which needs a void function.
    QByteArray payload() const {
        QFile file(QString::fromStdString(imageURL().string()));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        file.seek(qint64(RestoreImageFile::read(imageURL()).payloadOffset()));
        return file.readAll();
    }

    QTemporaryDir m_folder;
    std::shared_ptr<VirtualMachineConfiguration> m_configuration;
};

TEST_F(MacOSInstallerTest, CopiesThePayloadWithProgressThatRisesToOne) {
    auto installer = makeInstaller();
    EXPECT_EQ(installer->progress()->fractionCompleted(), 0.0);
    std::mutex mutex;
    std::vector<double> fractions;
    // The observer runs during the copy, away from the test's thread, hence the mutex. The
    // observation is kept in a variable that lives until the test ends.
    const auto observation = installer->progress()->observeFractionCompleted([&](double fraction) {
        const std::lock_guard lock(mutex);
        fractions.push_back(fraction);
    });

    const auto result = install(*installer);
    ASSERT_TRUE(result.ok()) << result.errorMessage();

    ASSERT_FALSE(fractions.empty());
    // Strictly rising: reporting the same count twice would fail here.
    for (std::size_t i = 1; i < fractions.size(); ++i)
        EXPECT_LT(fractions[i - 1], fractions[i]);
    // Setting the total must not be reported as a fraction of zero; the first report comes after a
    // chunk is written.
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    // Three chunks: the first is told at once, the last always, the middle one only when a tenth
    // of a second has passed since the first.
    EXPECT_GE(fractions.size(), 2u);
    EXPECT_LE(fractions.size(), 3u);
    EXPECT_EQ(installer->progress()->totalUnitCount(), std::int64_t(kPayloadSize));
    EXPECT_EQ(installer->progress()->completedUnitCount(), std::int64_t(kPayloadSize));
    EXPECT_EQ(installer->progress()->localizedDescription(), "100% completed");

    QFile disk(QString::fromStdString(diskURL().string()));
    ASSERT_TRUE(disk.open(QIODevice::ReadOnly));
    EXPECT_EQ(disk.size(), 8 << 20);  // the disk keeps its size
    EXPECT_TRUE(disk.read(qint64(kPayloadSize)) == payload());
    // The read above moved the position to the payload's end, so this gets the remaining 5,767,168
    // bytes, which must still be zero.
    EXPECT_EQ(disk.readAll(), QByteArray((8 << 20) - qint64(kPayloadSize), '\0'));
    EXPECT_NO_THROW(DiskImageLock{diskURL()});  // released at the end
}

TEST_F(MacOSInstallerTest, CompletesOnTheMachinesQueue) {
    auto installer = makeInstaller();
    bool onMachineQueue = false;
    const auto result = testing::waitForCompletion<void>([&](auto completion) {
        // onMachineQueue is set before the result is passed on, so it has its value by the time
        // the wait ends.
        installer->install([&, completion](Result<void> result) {
            onMachineQueue = installer->virtualMachine()->queue().isCurrent();
            completion(std::move(result));
        });
    });
    EXPECT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_TRUE(onMachineQueue);
}

TEST_F(MacOSInstallerTest, RefusesADiskThatAMachineHolds) {
    auto installer = makeInstaller();
    // Stands in for a running machine. The lock has to conflict even between two holders in one
    // process.
    const DiskImageLock machine(diskURL());
    expectError(install(*installer), VirtError::Code::diskImageInUse,
                "The disk image '" + diskURL().string() + "' is in use by another virtual machine.");
    // The lock is tried before any copying, so nothing has been counted.
    EXPECT_EQ(installer->progress()->completedUnitCount(), 0);
}

TEST_F(MacOSInstallerTest, SecondInstallerOnTheSameDiskFailsWhileTheFirstRuns) {
    auto first = makeInstaller();
    // Shares the first installer's configuration and so its disk, but has a machine and a serial
    // queue of its own. Its completion can therefore arrive while the first installer is held up
    // in its report.
    auto second = makeInstaller();
    std::optional<Result<void>> secondResult;
    // The first installer reports its first chunk while it holds the disk; the
    // second one runs to its end from inside that report.
    const auto observation = first->progress()->observeFractionCompleted([&](double) {
        // Later reports of the first installer call this again; the check keeps the second
        // installation to one run.
        if (!secondResult)
            secondResult = install(*second);
    });

    const auto firstResult = install(*first);
    EXPECT_TRUE(firstResult.ok()) << firstResult.errorMessage();
    ASSERT_TRUE(secondResult);
    expectError(*secondResult, VirtError::Code::diskImageInUse,
                "The disk image '" + diskURL().string() + "' is in use by another virtual machine.");
}

TEST_F(MacOSInstallerTest, CancellingTheProgressStopsTheCopy) {
    auto installer = makeInstaller();
    // Cancels from inside the first report, with 1,048,576 bytes done. The copy notices at the top
    // of its next round, so the completed count stays below the total of 2,621,440.
    const auto observation =
        installer->progress()->observeFractionCompleted([&](double) { installer->progress()->cancel(); });
    expectError(install(*installer), VirtError::Code::operationCancelled, "The installation was cancelled.");
    EXPECT_TRUE(installer->progress()->isCancelled());
    EXPECT_LT(installer->progress()->completedUnitCount(), installer->progress()->totalUnitCount());
}

TEST_F(MacOSInstallerTest, RefusesFailuresBeforeCopying) {
    struct Row {
        std::string name;
        // Alters the good image that the loop has just written; the disk row leaves it alone.
        std::function<void(const std::filesystem::path& image)> arrange;
        std::uint64_t diskSize;
        VirtError::Code code;
        std::string message;
    };
    // Each message is the part after the path. The disk row is one byte short, the closest size
    // that must fail. The model row uses version 1, which the host supports, to show that support
    // alone is not enough.
    const std::vector<Row> rows = {
        {"disk smaller than the payload", [](auto&) {}, kPayloadSize - 1, VirtError::Code::installationFailed,
         "' is too small: the system needs " + std::to_string(kPayloadSize) + " bytes."},
        {"image cut short", [](const auto& image) { std::filesystem::resize_file(image, 100); }, 8 << 20,
         VirtError::Code::invalidRestoreImage, "' is truncated."},
        {"image for another hardware model",
         [](const auto& image) {
             RestoreImageSpec spec;
             spec.payloadSize = kPayloadSize;
             spec.hardwareModel = MacHardwareModel::simulated(1);
             RestoreImageFile::write(image, spec);
         },
         8 << 20, VirtError::Code::installationFailed,
         "' does not support the virtual machine's hardware model."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Makes makeInstaller build a new configuration, so that the row's disk size takes effect.
        m_configuration.reset();
        // MacAuxiliaryStorage::create refuses an existing file unless told to overwrite, so the
        // one from the row before has to go.
        std::filesystem::remove(folder() / "AuxiliaryStorage.bin");
        RestoreImageSpec spec;
        spec.payloadSize = kPayloadSize;
        RestoreImageFile::write(imageURL(), spec);
        row.arrange(imageURL());
        auto installer = makeInstaller(row.diskSize);
        // Puts the path in front of the row's message: the image's for a bad image or a wrong
        // hardware model, the disk's otherwise.
        const std::string subject = row.code == VirtError::Code::invalidRestoreImage ||
                                            row.message.find("hardware model") != std::string::npos
                                        ? "The restore image '" + imageURL().string()
                                        : "The disk image '" + diskURL().string();
        expectError(install(*installer), row.code, subject + row.message);
    }
}

TEST_F(MacOSInstallerTest, InstallsOnlyOnce) {
    auto installer = makeInstaller();
    ASSERT_TRUE(install(*installer).ok());
    // The first installation is over and the disk unlocked by now, so this refusal comes from
    // m_started, which is not reset.
    expectError(install(*installer), VirtError::Code::installationFailed,
                "The installer has already been started.");
}

}  // namespace
}  // namespace pelko::platform
