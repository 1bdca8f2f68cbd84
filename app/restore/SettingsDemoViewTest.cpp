/*
 * Drives the settings view through its child widgets, found by object name, against a local feed
 * server and the fixture's private defaults. Each test acts as a user would, then compares what
 * the view shows with what the service or the defaults hold. Folder choices come from a replaced
 * chooser, so no dialog opens.
 */
#include "app/restore/SettingsDemoView.h"

#include "app/restore/FeedServerTestSupport.h"
#include "app/restore/RestoreServiceTestSupport.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace pelko::app {
namespace {

using pelko::testing::runMainLoopUntil;
using testing::FeedServer;

class SettingsDemoViewTest : public testing::RestoreServiceTest {
protected:
    std::unique_ptr<SettingsDemoView> makeView() {
        return std::make_unique<SettingsDemoView>(*m_service, IconModeAccess::storedIn(*m_defaults));
    }
    // Relies on the check being queued: click returns before it has run, so the in-progress state
    // can be inspected before the main loop is run to the end of the check.
    void verify(SettingsDemoView& view, const QString& typed) {
        view.findChild<QLineEdit*>("settings.feedURLField")->setText(typed);
        view.findChild<QPushButton*>("settings.verifyButton")->click();
        EXPECT_FALSE(view.verificationMessage()) << "the status line goes the moment a verification starts";
        EXPECT_FALSE(view.findChild<QPushButton*>("settings.verifyButton")->isEnabled());
        ASSERT_TRUE(runMainLoopUntil([&] { return !view.isVerifying(); }, std::chrono::seconds(90)));
    }
};

TEST_F(SettingsDemoViewTest, VerifyStoresOnlyAFeedThatReads) {
    FeedServer server;
    // A property list with an empty dictionary is enough: the feed has to be readable, not to list
    // any images.
    server.writeFile("empty.xml", "<plist version=\"1.0\"><dict/></plist>");
    const auto view = makeView();
    // The view itself is never shown, so isVisible would be false for every child; isVisibleTo
    // tells whether the child would appear if the view did.
    EXPECT_FALSE(view->findChild<QWidget*>("settings.statusLine")->isVisibleTo(view.get()));
    EXPECT_EQ(view->findChild<QLineEdit*>("settings.feedURLField")->placeholderText(),
              App2IPSWService::defaultFeedURL().toString());

    // Must stay the first check: the empty request log below proves that nothing was sent only
    // while no other address has been tried.
    verify(*view, "ftp://127.0.0.1/ipsw.xml");
    EXPECT_EQ(view->verificationMessage(), "Enter a valid HTTP or HTTPS URL for the IPSW feed.");
    EXPECT_EQ(view->verificationWasSuccessful(), false);
    EXPECT_EQ(view->findChild<QLabel*>("settings.statusSymbol")->property("symbolName"),
              "exclamationmark.triangle.fill");
    EXPECT_TRUE(server.log().isEmpty()) << "no request for a refused address";
    // SetUp removed this key, so no value here means the failed check stored nothing.
    EXPECT_FALSE(m_defaults->stringValue(App2IPSWService::feedURLKey));

    // This file was never written, so the address passes validation and the failure comes from the
    // fetch.
    verify(*view, server.url("missing.xml").toString());
    EXPECT_EQ(view->verificationMessage(), "Received an invalid response from the IPSW feed.");
    EXPECT_FALSE(m_defaults->stringValue(App2IPSWService::feedURLKey));

    // The spaces and newline around the address are dropped by validation: the bare address is
    // what gets stored, while the field keeps the padding.
    const QString typed = "  " + server.url("empty.xml").toString() + " \n";
    verify(*view, typed);
    EXPECT_EQ(view->verificationMessage(), "Feed verified successfully.");
    EXPECT_EQ(view->verificationWasSuccessful(), true);
    EXPECT_EQ(view->findChild<QLabel*>("settings.statusSymbol")->property("symbolName"),
              "checkmark.circle.fill");
    EXPECT_EQ(m_defaults->stringValue(App2IPSWService::feedURLKey), server.url("empty.xml").toString());
    EXPECT_EQ(m_service->feedURL(), server.url("empty.xml"));
    EXPECT_EQ(view->findChild<QLineEdit*>("settings.feedURLField")->text(), typed)
        << "the field keeps what was typed";
}

// The inner block destroys the first view, so the second can learn of the dark mode only from the
// defaults. With nothing stored, the system mode is the one checked.
TEST_F(SettingsDemoViewTest, TheIconModePersists) {
    {
        const auto view = makeView();
        EXPECT_TRUE(view->findChild<QToolButton*>("settings.appIconPicker.system")->isChecked());
        view->findChild<QToolButton*>("settings.appIconPicker.dark")->click();
    }
    EXPECT_EQ(m_defaults->stringValue("appIconMode"), "dark");
    const auto reopened = makeView();
    EXPECT_TRUE(reopened->findChild<QToolButton*>("settings.appIconPicker.dark")->isChecked());
    EXPECT_FALSE(reopened->findChild<QWidget*>("settings.autoUpdateToggle")) << "no updater, no Updates row";
}

TEST_F(SettingsDemoViewTest, BrowseSetsTheFolderOrShowsWhyNot) {
    const auto view = makeView();
    // An ordinary file at this path means no folder can be created beneath it, so setting
    // blocker/cache as the cache directory fails.
    QFile blocker(m_home.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    QString offered;
    view->setFolderChooser([&](QWidget*, const QString& start) -> std::optional<QString> {
        offered = start;
        return m_home.filePath("blocker/cache");
    });
    view->findChild<QLineEdit*>("settings.ipswPathField")->setText(m_home.filePath("typed"));
    view->browseForCacheFolder();
    EXPECT_EQ(offered, m_home.filePath("typed")) << "typed text only decides where the panel opens";
    // Still the folder SetUp stored: neither the typed path nor the refused choice has replaced
    // it.
    EXPECT_EQ(m_service->cacheDirectory(), cacheFolder());
    EXPECT_TRUE(view->findChild<QWidget*>("settings.cacheFolderError")->isVisibleTo(view.get()));

    // A second, acceptable choice on the same view shows that success also hides the error left by
    // the first.
    view->setFolderChooser(
        [&](QWidget*, const QString&) -> std::optional<QString> { return m_home.filePath("chosen"); });
    view->browseForCacheFolder();
    EXPECT_EQ(m_service->cacheDirectory(), m_home.filePath("chosen"));
    EXPECT_FALSE(view->findChild<QWidget*>("settings.cacheFolderError")->isVisibleTo(view.get()));
}

}  // namespace
}  // namespace pelko::app
