#include "helper/runtime/HelperVMSettings.h"

#include "kit/bundle/StableHash.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace pelko::helper {
namespace {

const std::string bundle = "/Users/x/VMs/Work.PelkoVM";

class HelperVMSettingsTest : public ::testing::Test {
protected:
    static QString storage() {
        static QTemporaryDir directory;
        platform::UserDefaults::setStorageDirectory(directory.path());
        return directory.path();
    }

    // The storage folder is set before the defaults are made.
    QString m_storage = storage();
    platform::UserDefaults m_defaults{
        QStringLiteral("HelperVMSettingsTest-") +
        QString::fromStdString(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    HelperVMSettings m_settings{m_defaults, bundle};
};

TEST_F(HelperVMSettingsTest, KeysArePrefixPlusTheBundleHash) {
    EXPECT_EQ(HelperVMSettings::key("captureQuit_", bundle),
              QString::fromStdString("captureQuit_" + kit::stableHash(bundle)));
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
    for (const char* prefix :
         {"captureSystemKeys_", "captureQuit_", "captureHide_", "openURLsAutomatically_", "autoPortMap_"})
        m_defaults.setString(HelperVMSettings::key(prefix, bundle), QStringLiteral("true"));
    m_defaults.setBool(HelperVMSettings::key("clipboardSyncMode_", bundle), true);
    EXPECT_TRUE(m_settings.captureSystemKeys());
    EXPECT_FALSE(m_settings.captureQuit());
    EXPECT_FALSE(m_settings.captureHide());
    EXPECT_FALSE(m_settings.openURLsAutomatically());
    EXPECT_EQ(m_settings.clipboardSyncMode(), std::nullopt);
    EXPECT_TRUE(m_settings.autoPortMap());

    m_defaults.setString(HelperVMSettings::key("clipboardSyncMode_", bundle), QStringLiteral("sideways"));
    EXPECT_EQ(m_settings.clipboardSyncMode(), std::nullopt);
}

TEST_F(HelperVMSettingsTest, StoredValuesComeBackForTheirVMOnly) {
    m_settings.setCaptureSystemKeys(false);
    m_settings.setCaptureQuit(true);
    m_settings.setCaptureHide(true);
    m_settings.setOpenURLsAutomatically(true);
    m_settings.setClipboardSyncMode(kit::ClipboardSyncMode::hostToGuest);
    m_settings.setAutoPortMap(false);
    m_defaults.synchronize();

    platform::UserDefaults reread(QStringLiteral("HelperVMSettingsTest-StoredValuesComeBackForTheirVMOnly"));
    const HelperVMSettings same(reread, bundle);
    EXPECT_FALSE(same.captureSystemKeys());
    EXPECT_TRUE(same.captureQuit());
    EXPECT_TRUE(same.captureHide());
    EXPECT_TRUE(same.openURLsAutomatically());
    EXPECT_EQ(same.clipboardSyncMode(), kit::ClipboardSyncMode(kit::ClipboardSyncMode::hostToGuest));
    EXPECT_FALSE(same.autoPortMap());
    EXPECT_EQ(reread.stringValue(HelperVMSettings::key("clipboardSyncMode_", bundle)),
              QStringLiteral("hostToGuest"));

    const HelperVMSettings other(reread, "/Users/x/VMs/Other.PelkoVM");
    EXPECT_TRUE(other.captureSystemKeys());
    EXPECT_FALSE(other.captureQuit());
    EXPECT_EQ(other.clipboardSyncMode(), std::nullopt);
}

}  // namespace
}  // namespace pelko::helper
