/*
 * Checks the stored settings against real bundle folders and real identifier files in temporary
 * directories. The fixture makes a bundle with a fresh identifier, then the settings that read it.
 * Because the identifier is read at construction, a test that changes the file builds a second
 * HelperVMSettings on the same defaults to see the effect. The parameterized suite runs one
 * scenario over several replacements of that file, and the last tests cover a bundle without an
 * identifier and a new VM at an old path.
 */
#include "helper/runtime/HelperVMSettings.h"

#include "kit/bundle/StableHash.h"
#include "platform/virt/MacMachineIdentifier.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so the bytes are written before
// the next step reads the file. An existing file is emptied first.
void writeBytes(const fs::path& file, const QByteArray& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.constData(), bytes.size());
}

class HelperVMSettingsTest : public ::testing::Test {
protected:
    // The static directory is shared by all tests of the process and removed when it exits; only
    // the first call creates it.
    static QString storage() {
        static QTemporaryDir directory;
        platform::UserDefaults::setStorageDirectory(directory.path());
        return directory.path();
    }

    // A bundle folder with a machine identifier of its own.
    static bool makeBundle(const fs::path& bundle) {
        fs::create_directory(bundle);
        // Each call stores a newly made identifier, so two bundles made here count as two VMs.
        writeBytes(bundle / "MachineIdentifier.bin", platform::MacMachineIdentifier().dataRepresentation());
        // The result carries no information; it lets a member initializer run this function at the
        // right point of the fixture's construction.
        return true;
    }

    fs::path identifierFile() const { return m_bundle / "MachineIdentifier.bin"; }

    // The storage folder is set before the defaults are made.
    QString m_storage = storage();
    // Named after the running test, so that values stored by one test are not found by another.
    platform::UserDefaults m_defaults{
        QStringLiteral("HelperVMSettingsTest-") +
        QString::fromStdString(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    QTemporaryDir m_folder;
    const fs::path m_bundle = fs::path(m_folder.path().toStdString()) / "Work.PelkoVM";
    const std::string bundle = m_bundle.string();
    // Members are initialized in the order they are declared: the bundle and its identifier must
    // exist before m_settings below reads them, or m_settings would hold no identifier and grant
    // nothing.
    const bool m_made = makeBundle(m_bundle);
    HelperVMSettings m_settings{m_defaults, bundle};
};

TEST_F(HelperVMSettingsTest, KeysArePrefixPlusTheBundleHash) {
    EXPECT_EQ(HelperVMSettings::key("captureQuit_", bundle),
              QString::fromStdString("captureQuit_" + kit::stableHash(bundle)));
    // The literal pins the hash itself. The check above uses the same function on both sides and
    // would still pass if the hash changed, while settings already stored would no longer be
    // found.
    EXPECT_EQ(HelperVMSettings::key("autoPortMap_", "abc"), QStringLiteral("autoPortMap_193485963"));
}

TEST_F(HelperVMSettingsTest, MissingValuesHaveTheirDefaults) {
    EXPECT_TRUE(m_settings.captureSystemKeys());
    EXPECT_FALSE(m_settings.captureQuit());
    EXPECT_FALSE(m_settings.captureHide());
    EXPECT_FALSE(m_settings.openURLsAutomatically());
    EXPECT_EQ(m_settings.clipboardSyncMode(), std::nullopt);
    EXPECT_TRUE(m_settings.autoPortMap());
}

TEST_F(HelperVMSettingsTest, AValueOfTheWrongTypeReadsAsMissing) {
    // Granted by this VM first, so that only the stored values decide.
    m_settings.setOpenURLsAutomatically(false);
    // Each of the three calls also leaves this VM's mark, which the overwriting below does not
    // touch.
    m_settings.setClipboardSyncMode(kit::ClipboardSyncMode::bidirectional);
    m_settings.setAutoPortMap(false);
    for (const char* prefix :
         {"captureSystemKeys_", "captureQuit_", "captureHide_", "openURLsAutomatically_", "autoPortMap_"})
        m_defaults.setString(HelperVMSettings::key(prefix, bundle), QStringLiteral("true"));
    // The opposite mismatch: a boolean where the mode is read as text.
    m_defaults.setBool(HelperVMSettings::key("clipboardSyncMode_", bundle), true);
    EXPECT_TRUE(m_settings.captureSystemKeys());
    EXPECT_FALSE(m_settings.captureQuit());
    EXPECT_FALSE(m_settings.captureHide());
    EXPECT_FALSE(m_settings.openURLsAutomatically());
    EXPECT_EQ(m_settings.clipboardSyncMode(), std::nullopt);
    EXPECT_TRUE(m_settings.autoPortMap());

    // The right type this time, but a text that names no mode.
    m_defaults.setString(HelperVMSettings::key("clipboardSyncMode_", bundle), QStringLiteral("sideways"));
    EXPECT_EQ(m_settings.clipboardSyncMode(), std::nullopt);
}

// Each value set here differs from its default, so a value that was lost would show up as a failed
// expectation.
TEST_F(HelperVMSettingsTest, StoredValuesComeBackForTheirVMOnly) {
    m_settings.setCaptureSystemKeys(false);
    m_settings.setCaptureQuit(true);
    m_settings.setCaptureHide(true);
    m_settings.setOpenURLsAutomatically(true);
    m_settings.setClipboardSyncMode(kit::ClipboardSyncMode::hostToGuest);
    m_settings.setAutoPortMap(false);
    // Writes the values out before a second object with the same name reads them.
    m_defaults.synchronize();

    // Has to spell the name the fixture builds: the fixed beginning plus this test's name.
    platform::UserDefaults reread(QStringLiteral("HelperVMSettingsTest-StoredValuesComeBackForTheirVMOnly"));
    const HelperVMSettings same(reread, bundle);
    EXPECT_FALSE(same.captureSystemKeys());
    EXPECT_TRUE(same.captureQuit());
    EXPECT_TRUE(same.captureHide());
    EXPECT_TRUE(same.openURLsAutomatically());
    EXPECT_EQ(same.clipboardSyncMode(), kit::ClipboardSyncMode(kit::ClipboardSyncMode::hostToGuest));
    EXPECT_FALSE(same.autoPortMap());
    // Pins the text as stored, not only that it reads back as the same mode.
    EXPECT_EQ(reread.stringValue(HelperVMSettings::key("clipboardSyncMode_", bundle)),
              QStringLiteral("hostToGuest"));

    // Another path gives another hash and so other keys; none of the values above are found under
    // them.
    const HelperVMSettings other(reread, "/Users/x/VMs/Other.PelkoVM");
    EXPECT_TRUE(other.captureSystemKeys());
    EXPECT_FALSE(other.captureQuit());
    EXPECT_EQ(other.clipboardSyncMode(), std::nullopt);
}

// What stands at the bundle's "MachineIdentifier.bin" when the settings are read again.
struct MachineRow {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Changes the file after the permissions were granted; it gets the full path of the identifier
    // file.
    std::function<void(const fs::path& identifierFile)> replace;
    bool keepsThePermissions;
};

// GoogleTest finds this by argument lookup and prints the row's name in messages instead of the
// bytes of the struct.
void PrintTo(const MachineRow& row, std::ostream* out) {
    *out << row.name;
}

class PermissionOwnerTest : public HelperVMSettingsTest, public ::testing::WithParamInterface<MachineRow> {};

// The clipboard, web addresses and port mapping were granted to one VM; another VM at its path
// (trashed and made again under the same name, a bundle copied there) starts without them. The
// key-capture switches stay with the path.
TEST_P(PermissionOwnerTest, PermissionsBelongToTheVMThatWasGrantedThem) {
    const auto& row = GetParam();
    // The three permissions get values other than their defaults, so kept and dropped can be told
    // apart.
    m_settings.setClipboardSyncMode(kit::ClipboardSyncMode::bidirectional);
    m_settings.setOpenURLsAutomatically(true);
    m_settings.setAutoPortMap(false);
    m_settings.setCaptureSystemKeys(false);
    m_settings.setCaptureQuit(true);
    // Has to come after the grants and before the new object; m_settings itself still holds the
    // identifier it read at the start.
    row.replace(identifierFile());

    const HelperVMSettings settings(m_defaults, bundle);
    if (row.keepsThePermissions) {
        EXPECT_EQ(settings.clipboardSyncMode(),
                  kit::ClipboardSyncMode(kit::ClipboardSyncMode::bidirectional));
        EXPECT_TRUE(settings.openURLsAutomatically());
        EXPECT_FALSE(settings.autoPortMap());
    } else {
        EXPECT_EQ(settings.clipboardSyncMode(), std::nullopt);
        EXPECT_FALSE(settings.openURLsAutomatically());
        EXPECT_TRUE(settings.autoPortMap());
    }
    // These two are stored under the path alone, without a mark, so they hold for every row.
    EXPECT_FALSE(settings.captureSystemKeys());
    EXPECT_TRUE(settings.captureQuit());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PermissionOwnerTest,
    ::testing::Values(MachineRow{"TheSameVM", [](const fs::path&) {}, true},
                      MachineRow{"TheSameVMCopiedInPlace",
                                 [](const fs::path& file) {
                                     // The copy is renamed over the original: a different file
                                     // with the same bytes. What identifies the VM is the content,
                                     // not the file.
                                     const fs::path copy = file.string() + ".copy";
                                     fs::copy_file(file, copy);
                                     fs::rename(copy, file);
                                 },
                                 true},
                      MachineRow{"AnotherVM",
                                 [](const fs::path& file) {
                                     writeBytes(file, platform::MacMachineIdentifier().dataRepresentation());
                                 },
                                 false},
                      MachineRow{"NoIdentifier", [](const fs::path& file) { fs::remove(file); }, false},
                      MachineRow{"NoMachineIdentifier",
                                 [](const fs::path& file) { writeBytes(file, "not an identifier"); }, false},
                      // The granted VM's identifier, reached through a link: not the bundle's own file.
                      MachineRow{"ALinkToTheGrantedIdentifier",
                                 [](const fs::path& file) {
                                     // Beside the bundle, not in it, but still within the test's
                                     // temporary folder.
                                     const fs::path elsewhere =
                                         file.parent_path().parent_path() / "elsewhere.bin";
                                     fs::rename(file, elsewhere);
                                     fs::create_symlink(elsewhere, file);
                                 },
                                 false},
                      MachineRow{"AFIFO",
                                 [](const fs::path& file) {
                                     // mkfifo fails when something already has the name, so the
                                     // file goes first.
                                     fs::remove(file);
                                     // Opening a FIFO to read waits for a writer, so code that
                                     // opened it without looking at its type first would hang
                                     // here.
                                     ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                                 },
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// A VM whose identifier cannot be read grants nothing, not even to itself; the VM that next has
// an identifier there starts without what it chose.
TEST_F(HelperVMSettingsTest, AVMWithoutAnIdentifierKeepsNoPermission) {
    // m_settings has already read the identifier, so the case needs an object made after the
    // removal.
    fs::remove(identifierFile());
    HelperVMSettings unidentified(m_defaults, bundle);
    unidentified.setClipboardSyncMode(kit::ClipboardSyncMode::bidirectional);
    unidentified.setOpenURLsAutomatically(true);
    unidentified.setAutoPortMap(false);
    EXPECT_EQ(unidentified.clipboardSyncMode(), std::nullopt);
    EXPECT_FALSE(unidentified.openURLsAutomatically());
    EXPECT_TRUE(unidentified.autoPortMap());

    // The values chosen above are still stored, but no mark stands beside them, so the new
    // identifier matches nothing.
    writeBytes(identifierFile(), platform::MacMachineIdentifier().dataRepresentation());
    const HelperVMSettings identified(m_defaults, bundle);
    EXPECT_EQ(identified.clipboardSyncMode(), std::nullopt);
    EXPECT_FALSE(identified.openURLsAutomatically());
    EXPECT_TRUE(identified.autoPortMap());
}

// The VM now at the path grants itself its own; what the one before it chose no longer counts.
TEST_F(HelperVMSettingsTest, TheNextVMAtThePathGrantsItsOwn) {
    m_settings.setClipboardSyncMode(kit::ClipboardSyncMode::bidirectional);
    m_settings.setOpenURLsAutomatically(true);
    writeBytes(identifierFile(), platform::MacMachineIdentifier().dataRepresentation());
    HelperVMSettings next(m_defaults, bundle);
    // A grant covers one setting only. The stored true for opening web addresses still bears the
    // mark of the VM before, so it reads as false below.
    next.setClipboardSyncMode(kit::ClipboardSyncMode::guestToHost);
    EXPECT_EQ(next.clipboardSyncMode(), kit::ClipboardSyncMode(kit::ClipboardSyncMode::guestToHost));
    EXPECT_FALSE(next.openURLsAutomatically());
}

}  // namespace
}  // namespace pelko::helper
