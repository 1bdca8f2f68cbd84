/*
 * Checks that settings keep their type when an object is destroyed and another opened, and that a
 * damaged file leaves usable, empty settings. The fixture points storage at a temporary folder
 * before a test body constructs its first UserDefaults, which keeps the user's own settings out of
 * it.
 */
#include "platform/settings/UserDefaults.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using pelko::platform::UserDefaults;

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override { UserDefaults::setStorageDirectory(m_home.path()); }
    QTemporaryDir m_home;
};

TEST_F(UserDefaultsTest, ValuesKeepTheirTypeAcrossAReopen) {
    {
        // The block's end destroys this object, which saves its values before the next one opens.
        UserDefaults defaults("PelkoVMHelper");
        defaults.setBool("captureQuit_42", true);
        defaults.setString("clipboardSyncMode_42", "hostToGuest");
        defaults.setStringList("SwiftUIKnownVMBundles", {"/a.PelkoVM", "/b.PelkoVM"});
        defaults.setDouble("ratio", 0.25);
    }
    UserDefaults reopened("PelkoVMHelper");
    EXPECT_EQ(reopened.boolValue("captureQuit_42"), true);
    EXPECT_EQ(reopened.stringValue("clipboardSyncMode_42"), "hostToGuest");
    EXPECT_EQ(reopened.stringListValue("SwiftUIKnownVMBundles"), (QStringList{"/a.PelkoVM", "/b.PelkoVM"}));
    EXPECT_EQ(reopened.doubleValue("ratio"), 0.25);
    // A value of the wrong type reads as missing, whichever way round.
    EXPECT_EQ(reopened.boolValue("clipboardSyncMode_42"), std::nullopt);
    EXPECT_EQ(reopened.stringValue("captureQuit_42"), std::nullopt);
    EXPECT_EQ(reopened.boolValue("absent"), std::nullopt);
    EXPECT_TRUE(reopened.fileName().startsWith(m_home.path()));
}

TEST_F(UserDefaultsTest, AStoredTextTrueIsNotABooleanAndAnUnreadableFileStartsEmpty) {
    {
        UserDefaults defaults("Other");
        defaults.setString("autoPortMap_1", "true");
        // Saved now, because the file is read directly while the object still exists.
        defaults.synchronize();
        QFile file(defaults.fileName());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The quotes around the second true show that it was stored as text.
        EXPECT_TRUE(file.readAll().contains("\"autoPortMap_1\": \"true\""));
    }
    EXPECT_EQ(UserDefaults("Other").boolValue("autoPortMap_1"), std::nullopt);

    // The temporary just supplies the path. QFile creates no folders; the one needed here exists
    // since "Other" was saved above.
    QFile broken(UserDefaults("Broken").fileName());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{not json");
    broken.close();
    UserDefaults recovered("Broken");
    EXPECT_EQ(recovered.stringValue("anything"), std::nullopt);
    // A failed parse does not stop new values from being set and read.
    recovered.setBool("k", false);
    EXPECT_EQ(recovered.boolValue("k"), false);
}
