// Loading restore images: a written image reads back whole, and every way a file
// can fail to be one of ours is refused with its sentence.
#include "platform/virt/MacOSRestoreImage.h"

#include "platform/virt/RestoreImageFile.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtTestSupport.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>
#include <thread>

namespace pelko::platform {
namespace {

using ImageResult = Result<std::shared_ptr<MacOSRestoreImage>>;

// Blocks the test's thread until the image has loaded or failed. That cannot deadlock, because the
// completion runs on a global queue and does not need this thread.
ImageResult load(const std::filesystem::path& url) {
    return testing::waitForCompletion<std::shared_ptr<MacOSRestoreImage>>(
        [&](auto completion) { MacOSRestoreImage::load(url, std::move(completion)); });
}

// The hardware model is left at its default, which the first test expects to equal
// MacHardwareModel::simulated().
RestoreImageSpec smallSpec() {
    RestoreImageSpec spec;
    spec.operatingSystemVersion = {14, 6, 1};
    spec.buildVersion = "23G93";
    spec.minimumSupportedCPUCount = 3;
    // 6 GiB, or 6442450944 bytes. The ull suffix makes the shift 64 bits wide; in a 32-bit int it
    // would overflow.
    spec.minimumSupportedMemorySize = 6ull << 30;
    // Five bytes more than three boot blocks, so the payload does not end on a block boundary.
    spec.payloadSize = 3 * RestoreImageFile::bootBlockSize + 5;
    return spec;
}

class MacOSRestoreImageTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test's body, so no test writes to a folder
    // that was not created.
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
    std::filesystem::path path(const char* name) const { return m_folder.path().toStdString() + "/" + name; }
    // Each test gets a fixture, and so a folder, of its own; the folder goes with its contents
    // when the fixture is destroyed.
    QTemporaryDir m_folder;
};

// Takes one image through a write and two reads: through MacOSRestoreImage for what callers see,
// then through RestoreImageFile for the fields it does not show.
TEST_F(MacOSRestoreImageTest, WrittenImageLoadsWithItsFields) {
    const auto url = path("image.ipsw");
    RestoreImageFile::write(url, smallSpec());

    std::thread::id completionThread;
    const auto result = testing::waitForCompletion<std::shared_ptr<MacOSRestoreImage>>([&](auto completion) {
        // Goes round the helper above to note which thread completes. The completion is captured
        // by value because load returns before this lambda runs; the locals may be captured by
        // reference because the test waits for it.
        MacOSRestoreImage::load(url, [&, completion](ImageResult result) {
            completionThread = std::this_thread::get_id();
            completion(std::move(result));
        });
    });
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_NE(completionThread, std::this_thread::get_id());
    const auto& image = result.value();
    EXPECT_EQ(image->url(), url);
    EXPECT_EQ(image->operatingSystemVersion(), (OperatingSystemVersion{14, 6, 1}));
    EXPECT_EQ(image->buildVersion(), "23G93");
    const auto requirements = image->mostFeaturefulSupportedConfiguration();
    ASSERT_TRUE(requirements);
    EXPECT_EQ(requirements->hardwareModel(), MacHardwareModel::simulated());
    EXPECT_EQ(requirements->minimumSupportedCPUCount(), 3);
    EXPECT_EQ(requirements->minimumSupportedMemorySize(), 6ull << 30);

    // The payload size has no accessor on the image, so the file is read again and its whole spec
    // compared.
    const RestoreImageFile file = RestoreImageFile::read(url);
    EXPECT_EQ(file.spec(), smallSpec());
    // Nothing follows the payload: the file's length is exactly the payload's offset plus its
    // size.
    EXPECT_EQ(std::filesystem::file_size(url), file.payloadOffset() + smallSpec().payloadSize);
}

TEST_F(MacOSRestoreImageTest, ImageForAnUnsupportedModelOffersNoConfiguration) {
    auto spec = smallSpec();
    // One version above the host's is the nearest model it does not support. The load must still
    // succeed; only the configuration is withheld.
    spec.hardwareModel = MacHardwareModel::simulated(MacHardwareModel::hostPlatformVersion() + 1);
    RestoreImageFile::write(path("future.ipsw"), spec);
    const auto result = load(path("future.ipsw"));
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(result.value()->mostFeaturefulSupportedConfiguration(), nullptr);
}

TEST_F(MacOSRestoreImageTest, FilesThatAreNotWholeImagesOfOursFailToLoad) {
    // Offsets in the image of smallSpec(): format version at 8, hardware model at 39.
    struct Row {
        std::string name;
        // Receives a whole image, open for reading and writing, and may change its bytes, its
        // length, or what stands at its path.
        std::function<void(QFile&)> damage;
        VirtError::Code code;
        std::string sentence;  // after "The restore image '<path>'" or "The file '<path>'"
    };
    const std::vector<Row> rows = {
        {"payload cut short", [](QFile& f) { f.resize(f.size() - 1); }, VirtError::Code::invalidRestoreImage,
         "is truncated."},
        {"header cut short", [](QFile& f) { f.resize(20); }, VirtError::Code::invalidRestoreImage,
         "is truncated."},
        {"only the magic", [](QFile& f) { f.resize(8); }, VirtError::Code::invalidRestoreImage,
         "is truncated."},
        {"empty file", [](QFile& f) { f.resize(0); }, VirtError::Code::invalidRestoreImage,
         "is not a restore image."},
        {"wrong magic",
         [](QFile& f) {
             // Only the first two bytes change. The length and all later fields stay right, so the
             // refusal can come from the magic alone.
             f.seek(0);
             f.write("XX");
         },
         VirtError::Code::invalidRestoreImage, "is not a restore image."},
        {"wrong format version",
         [](QFile& f) {
             f.seek(8);
             // The four bytes are read with the highest first, so 00000002 is version 2, the
             // number the sentence must quote.
             f.write(QByteArray::fromHex("00000002"));
         },
         VirtError::Code::invalidRestoreImage, "has format version 2, which this host cannot read."},
        {"data after the payload",
         [](QFile& f) {
             // One byte too many counts as damage, while one byte too few, in the first row,
             // counts as truncation.
             f.seek(f.size());
             f.write("x");
         },
         VirtError::Code::invalidRestoreImage, "is damaged."},
        {"hardware model garbled",
         [](QFile& f) {
             // Overwrites in place, so the file keeps its length and the refusal comes from the
             // model's data, not from a size check.
             f.seek(39);
             f.write("XX");
         },
         VirtError::Code::invalidRestoreImage, "is damaged."},
        {"file missing", [](QFile& f) { f.remove(); }, VirtError::Code::restoreImageLoadFailed,
         "could not be opened: No such file or directory."},
        {"a folder in its place",
         [](QFile& f) {
             // QFile closes the file before removing it but keeps its name, so the folder can be
             // made at the same path.
             f.remove();
             QDir().mkdir(f.fileName());
         },
         VirtError::Code::restoreImageLoadFailed, "could not be opened: it is not a regular file."},
        // A record may name any path: what cannot be read without waiting is refused at once.
        {"a FIFO in its place",
         [](QFile& f) {
             // Opening a FIFO for reading normally waits for a writer, and none ever comes here: a
             // load that simply opened it would hang the test.
             f.remove();
             // A failed ASSERT returns from this lambda only; the loop below still goes on to load
             // the path.
             ASSERT_EQ(::mkfifo(QFile::encodeName(f.fileName()).constData(), 0600), 0);
         },
         VirtError::Code::restoreImageLoadFailed, "could not be opened: it is not a regular file."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto url = path("damaged.ipsw");
        // The row before may have left a folder at this path, which writing a file could not
        // replace. Removing a path that does not exist is no error, so the first row passes too.
        std::filesystem::remove_all(url);
        RestoreImageFile::write(url, smallSpec());
        QFile file(QString::fromStdString(url.string()));
        // ReadWrite keeps the contents, so the damage is done to a whole image.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        row.damage(file);
        // Writes out what QFile still buffers; without it the load could read the image undamaged.
        file.close();

        const auto result = load(url);
        ASSERT_FALSE(result.ok());
        try {
            // Throws the stored failure again, so that its code and message can be checked as a
            // VirtError.
            result.rethrowIfFailure();
        } catch (const VirtError& error) {
            EXPECT_EQ(error.code(), row.code);
            // A file without the magic is not known to be a restore image, so its sentence speaks
            // of a file. A file of just the magic already counts as a restore image, a truncated
            // one.
            const std::string subject =
                row.sentence == "is not a restore image." ? "The file '" : "The restore image '";
            EXPECT_EQ(error.message(), subject + url.string() + "' " + row.sentence);
        }
    }
}

}  // namespace
}  // namespace pelko::platform
