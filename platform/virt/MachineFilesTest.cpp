// The machine files of a bundle: hardware model and machine identifier data, and
// the auxiliary storage file.
#include "platform/virt/MacAuxiliaryStorage.h"
#include "platform/virt/MacHardwareModel.h"
#include "platform/virt/MacMachineIdentifier.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

namespace pelko::platform {
namespace {

// Keeps two answers apart: data that does not decode gives no model at all, while a well-formed
// model newer than the host decodes and reports itself unsupported.
TEST(MachineFilesTest, HardwareModelDecodesOnlyItsOwnData) {
    const auto model = MacHardwareModel::simulated();
    EXPECT_TRUE(model.isSupported());
    EXPECT_EQ(MacHardwareModel::fromDataRepresentation(model.dataRepresentation()), model);

    struct Row {
        const char* name;
        QByteArray data;
        std::optional<bool> supported;  // nothing: does not decode
    };
    // The platform rows differ only in their last two bytes. One byte fewer or more than their ten
    // does not decode, so the length must match exactly.
    const std::vector<Row> rows = {
        {"platform 1", QByteArray::fromHex("504b564d48574d440001"), true},
        {"platform 2", QByteArray::fromHex("504b564d48574d440002"), true},
        {"platform 3, newer than the host", QByteArray::fromHex("504b564d48574d440003"), false},
        {"platform 0", QByteArray::fromHex("504b564d48574d440000"), std::nullopt},
        {"too short", QByteArray::fromHex("504b564d48574d4400"), std::nullopt},
        {"too long", QByteArray::fromHex("504b564d48574d44000200"), std::nullopt},
        {"machine identifier data", MacMachineIdentifier().dataRepresentation(), std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto decoded = MacHardwareModel::fromDataRepresentation(row.data);
        // Fatal, because the checks below read row.supported whenever the data decoded; they may
        // do so only once both are known to be present or absent together.
        ASSERT_EQ(decoded.has_value(), row.supported.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->isSupported(), *row.supported);
            // Holds for platform 3 as well: a model this host cannot run still gives back the
            // bytes it came from.
            EXPECT_EQ(decoded->dataRepresentation(), row.data);
        }
    }
    // A model newer than the host can be made and described; being unsupported limits neither.
    EXPECT_EQ(MacHardwareModel::simulated(3).description(), "Mac platform version 3");
}

TEST(MachineFilesTest, MachineIdentifiersAreFreshAndRoundTrip) {
    const MacMachineIdentifier first;
    const MacMachineIdentifier second;
    EXPECT_NE(first, second);
    EXPECT_EQ(MacMachineIdentifier::fromDataRepresentation(first.dataRepresentation()), first);
    // Data one byte short is refused, not padded.
    EXPECT_FALSE(MacMachineIdentifier::fromDataRepresentation(first.dataRepresentation().chopped(1)));
    // The counterpart of the identifier row above: neither kind of data is taken for the other.
    EXPECT_FALSE(
        MacMachineIdentifier::fromDataRepresentation(MacHardwareModel::simulated().dataRepresentation()));
    QByteArray nullUuid = first.dataRepresentation();
    // Swaps sixteen bytes from offset 8 for as many zeros. The length and the first eight bytes
    // stay valid, so only the zero identifier can be the reason for the refusal.
    nullUuid.replace(8, 16, QByteArray(16, '\0'));
    EXPECT_FALSE(MacMachineIdentifier::fromDataRepresentation(nullUuid));
}

// The steps share one path and depend on their order: create the file, fail to replace it, then
// replace it with permission.
TEST(MachineFilesTest, AuxiliaryStorageIsCreatedForTheModelAndReplacedOnlyWhenAllowed) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path url = folder.path().toStdString() + "/AuxiliaryStorage.bin";
    const auto model = MacHardwareModel::simulated();
    using Options = MacAuxiliaryStorage::InitializationOptions;

    const auto storage = MacAuxiliaryStorage::create(url, model, Options::none);
    EXPECT_EQ(storage->url(), url);
    QFile file(QString::fromStdString(url.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compares the whole file, so anything written besides the eight-byte prefix and the model's
    // data would fail.
    EXPECT_EQ(file.readAll(), "PKVMAUXS" + model.dataRepresentation());
    // The same QFile is opened again after the overwrite, and open fails on a file that is already
    // open.
    file.close();

    try {
        MacAuxiliaryStorage::create(url, MacHardwareModel::simulated(1), Options::none);
        // Reached only when create did not throw; without it a silent replacement would pass.
        ADD_FAILURE() << "an existing storage was replaced";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.message(), "The auxiliary storage '" + url.string() +
                                       "' could not be created: the file already exists.");
    }
    // The call refused above, changed only in its option, now succeeds.
    MacAuxiliaryStorage::create(url, MacHardwareModel::simulated(1), Options::allowOverwrite);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "PKVMAUXS" + MacHardwareModel::simulated(1).dataRepresentation());

    // Permission to overwrite does not extend to making the parent folder: a path below a missing
    // one still fails.
    EXPECT_THROW(MacAuxiliaryStorage::create(folder.path().toStdString() + "/missing/Aux.bin", model,
                                             Options::allowOverwrite),
                 VirtError);
}

}  // namespace
}  // namespace pelko::platform
