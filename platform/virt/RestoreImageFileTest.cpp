// Writing restore images: refusals of specs that cannot be written, and a payload
// that starts with the boot block and goes on with the fixed pattern.
#include "platform/virt/RestoreImageFile.h"

#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

namespace pelko::platform {
namespace {

// Exercises RestoreImageFile against real files in a temporary folder. One test spoils a valid
// spec in one respect at a time and expects write() to refuse it with the exact sentence and leave
// no file. The other writes an image, uses read() to find where the payload starts, and then
// checks the payload's bytes directly, since read() itself does not look at them.
TEST(RestoreImageFileTest, RefusesSpecsItCannotWrite) {
    struct Row {
        std::string name;
        std::function<void(RestoreImageSpec&)> change;
        std::string error;
    };
    // Numeric limits are missed by exactly one where possible: 4095 bytes of payload, 256 of
    // build, a version part of 65536.
    const std::vector<Row> rows = {
        {"payload below a boot block", [](auto& s) { s.payloadSize = RestoreImageFile::bootBlockSize - 1; },
         "The payload must be at least 4096 bytes."},
        {"empty build", [](auto& s) { s.buildVersion.clear(); },
         "The build version must be between 1 and 255 bytes long."},
        {"long build", [](auto& s) { s.buildVersion.assign(256, 'B'); },
         "The build version must be between 1 and 255 bytes long."},
        {"no CPUs", [](auto& s) { s.minimumSupportedCPUCount = 0; },
         "The minimum CPU count must be at least 1."},
        {"version out of range", [](auto& s) { s.operatingSystemVersion.minorVersion = 65536; },
         "Each part of the operating system version must be between 0 and 65535."},
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path url = folder.path().toStdString() + "/refused.ipsw";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RestoreImageSpec spec;
        // The smallest payload accepted. With the defaults for the rest the spec is valid, so a
        // refusal can only come from the row's change.
        spec.payloadSize = RestoreImageFile::bootBlockSize;
        row.change(spec);
        try {
            RestoreImageFile::write(url, spec);
            ADD_FAILURE() << "written";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.message(), row.error);
        }
        // The rows share one path, so a file left behind would make the later rows fail here too.
        EXPECT_FALSE(std::filesystem::exists(url));
    }
}

TEST(RestoreImageFileTest, PayloadIsABootBlockThenAPatternThatDiffersByPosition) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path url = folder.path().toStdString() + "/image.ipsw";
    RestoreImageSpec spec;
    // Gives three full chunks of 1 MiB and a last one of 3 bytes, less than one 8-byte pattern
    // word.
    spec.payloadSize = (3 << 20) + 3;  // crosses chunk boundaries and ends mid-word
    RestoreImageFile::write(url, spec);
    const RestoreImageFile image = RestoreImageFile::read(url);

    QFile file(QString::fromStdString(url.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(file.seek(qint64(image.payloadOffset())));
    const QByteArray payload = file.readAll();
    ASSERT_EQ(std::uint64_t(payload.size()), spec.payloadSize);
    EXPECT_EQ(payload.left(8), "PKVMBOOT");
    // The default version 15.1.0 and the build's length of 5, as four big-endian 16-bit numbers:
    // 000f, 0001, 0000, 0005.
    EXPECT_EQ(payload.mid(8, 8), QByteArray::fromHex("000f000100000005"));
    EXPECT_EQ(payload.mid(16, 5), "24B83");
    // The fields end at 8 + 8 + 5 = 21 bytes; the rest of the 4096 must be zeros, with none of the
    // pattern showing through.
    EXPECT_EQ(payload.mid(21, RestoreImageFile::bootBlockSize - 21),
              QByteArray(RestoreImageFile::bootBlockSize - 21, '\0'));
    // Every mebibyte after the boot block differs from the others: a disk copied
    // to the wrong offset cannot pass for the right one.
    const QByteArray first = payload.mid(1 << 20, 4096);
    // Both samples start a chunk, so a pattern that began again with each chunk would be caught
    // here.
    EXPECT_NE(first, payload.mid(2 << 20, 4096));
    EXPECT_NE(first, payload.mid(RestoreImageFile::bootBlockSize, 4096));
    // Without this, a pattern of zeros in just this sample would still pass the two comparisons
    // above.
    EXPECT_NE(first, QByteArray(4096, '\0'));
}

}  // namespace
}  // namespace pelko::platform
