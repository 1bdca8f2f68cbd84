// The window of a running VM against its simulated guest, driven through the guest's control tool
// as a person would meet it: the explainers while the agent is off, files the guest offers saved
// into Downloads, the guest's web addresses asked about and opened (or refused), a program that
// listens in the guest forwarded beside the manual forwards, the clipboard question, and files and
// folders dropped on the window reaching the guest.
#include "helper/runtime/HelperVMSettings.h"
#include "helper/runtime/HostAPIServiceTestSupport.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/PopoverManager.h"
#include "helper/ui/PortRow.h"
#include "helper/ui/RunningHelperTestSupport.h"
#include "platform/settings/UserDefaults.h"
#include "platform/testing/FreePort.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/MainLoop.h"
#include "platform/widgets/ElidingLabel.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTcpSocket>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>

namespace pelko::helper {
namespace {

using pelko::testing::freeLoopbackPort;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ID = HelperToolbar::ItemID;
using pelko::testing::runMainLoopUntil;

// Waits for real guest events: generous, as a loaded machine may be slow.
constexpr auto guestWait = 30s;

// Takes the place of the desktop's URL opener for every scheme a guest might send while it lives.
class URLOpenerRecorder : public QObject {
    Q_OBJECT

public:
    // Qt calls the handler by its slot name, so "open" must stay a slot taking one QUrl, and the
    // class needs Q_OBJECT and the .moc include at the end.
    URLOpenerRecorder() {
        for (const QString& scheme : schemes())
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // URL handlers are registered for the whole process. Left behind, they would refer to a
    // destroyed object, and OpenFailureTest would find a handler for https where it needs none.
    ~URLOpenerRecorder() override {
        for (const QString& scheme : schemes())
            QDesktopServices::unsetUrlHandler(scheme);
    }
    // Addresses in the order they were opened, limited to one scheme, so a test about web
    // addresses is not disturbed by the "file" address opened when a download is shown.
    QStringList opened(const QString& scheme) const {
        QStringList urls;
        for (const QUrl& url : m_urls)
            if (url.scheme() == scheme)
                urls << url.toString();
        return urls;
    }

public slots:
    void open(const QUrl& url) { m_urls.push_back(url); }

private:
    // The last two are here so that an address opened against the rules is recorded and fails the
    // test instead of reaching the desktop.
    static QStringList schemes() { return {"http", "https", "file", "x-pelko-test"}; }
    std::vector<QUrl> m_urls;
};

// Drives one launched VM through its toolbar. The helpers below dereference m_delegate, so they
// may be used only after launchRunning(), and references taken from them must not be kept across a
// reset of the delegate.
class HelperAppDelegateHandlersTest : public helper::testing::RunningHelperTest {
protected:
    HelperToolbar& toolbar() const { return *m_delegate->helperToolbar(); }
    QToolButton* button(const QString& identifier) const { return toolbar().item(identifier); }
    PopoverContent* presented() const { return toolbar().popoverManager()->presentedContent(); }

    // A click with the pointer, through the window as the window system delivers it.
    void clickWithMouse(QWidget* widget) const {
        // Goes through the native window, unlike QPushButton::click(), so whatever watches for
        // presses outside a popover sees it too. The native window must exist, so tests show the
        // window and wait for its exposure first.
        QWidget* window = m_delegate->window();
        const QPoint at = widget->mapTo(window, widget->rect().center());
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, at);
    }

    // Clicks a button of the content that the window shows now.
    static void click(PopoverContent* content, const char* objectName) {
        // A fatal assertion in a helper leaves only the helper; the calling test runs on to its
        // own checks. The click itself is synchronous, so callers may check its direct effects
        // without running the loop.
        ASSERT_NE(content, nullptr);
        auto* button = content->contentView()->findChild<QPushButton*>(QString::fromLatin1(objectName));
        ASSERT_NE(button, nullptr) << objectName;
        button->click();
    }

    // With false, any status other than connected ends the wait.
    void waitForTools(bool connected) const {
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return (toolbar().guestToolsStatus() == kit::GuestToolsStatus::connected) == connected; },
            guestWait));
    }

    // The VM window becomes the active window, after another window was.
    void focusWindow() {
        // Activation is granted by the window system later, hence the two waits. Going through
        // another window makes sure that the VM window really changes from inactive to active,
        // even when it was active already.
        m_other.show();
        m_other.activateWindow();
        ASSERT_TRUE(runMainLoopUntil([&] { return m_other.isActiveWindow(); }));
        m_delegate->window()->activateWindow();
        ASSERT_TRUE(runMainLoopUntil([&] { return m_delegate->window()->isActiveWindow(); }));
    }

    // One automation request; the body of the guest's answer.
    std::string automation(const std::string& target) const {
        const std::string reply = helper::testing::exchange(
            automationSocket(), {"GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"});
        // The header ends at the first blank line, and the 4 skips its "\r\n\r\n". A reply without
        // one is returned whole.
        const auto end = reply.find("\r\n\r\n");
        return end == std::string::npos ? reply : reply.substr(end + 4);
    }
    // The names in a guest folder, empty when it cannot be listed.
    std::vector<std::string> guestFolder(const std::string& path) const {
        // Encoding keeps the request line in one piece: "/Volumes/My Shared Files" has spaces that
        // would otherwise end the target early. The final false makes the parser return a
        // discarded value instead of throwing, and that value is no object, so a bad answer gives
        // an empty list.
        const auto listing = nlohmann::json::parse(
            automation("/api/v1/fs?path=" +
                       QUrl::toPercentEncoding(QString::fromStdString(path)).toStdString()),
            nullptr, false);
        std::vector<std::string> names;
        if (listing.is_object() && listing.contains("entries"))
            for (const auto& entry : listing["entries"])
                names.push_back(entry.value("name", ""));
        return names;
    }
    // Asks the guest afresh on each call, so it can serve as the condition of a wait.
    bool guestFolderHas(const std::string& path, const std::string& name) const {
        const auto names = guestFolder(path);
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // The stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before the path is handed out.
    fs::path hostFile(const std::string& relative, const std::string& contents) const {
        const fs::path path = m_sandbox.root() / "host" / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << contents;
        return path;
    }

    // The recorder and the log capture live as long as the test, not as long as one VM run: counts
    // and opened addresses add up when a test launches a second time.
    URLOpenerRecorder m_opener;
    pelko::testing::LogCapture m_log;
    QWidget m_other;
};

TEST_F(HelperAppDelegateHandlersTest, WithoutTheAgentThePresenceItemsExplainAndWithItTheyAct) {
    launchRunning();
    // Connected first, so that switching the agent off below is a real change and not the state
    // before the first contact.
    waitForTools(true);
    m_sandbox.guestCtl({"agent", "off"});
    waitForTools(false);
    EXPECT_EQ(button(ID::portForwards)->toolTip(), "Install Pelko Tools to manage port forwards");
    EXPECT_EQ(button(ID::clipboardSync)->toolTip(), "Install Pelko Tools to use clipboard sync");
    // Each button is clicked twice: the first click opens the explainer and the second closes it,
    // which leaves the next button a clean start.
    for (const QString& identifier : {ID::iconChooser, ID::clipboardSync, ID::portForwards}) {
        SCOPED_TRACE(identifier.toStdString());
        button(identifier)->click();
        ASSERT_NE(toolbar().guestToolsInfo(), nullptr);
        EXPECT_EQ(presented(), toolbar().guestToolsInfo());
        button(identifier)->click();
        EXPECT_EQ(toolbar().guestToolsInfo(), nullptr);
    }

    m_sandbox.guestCtl({"agent", "on"});
    waitForTools(true);
    EXPECT_EQ(button(ID::portForwards)->toolTip(), "Manage port forwards");
    // The same click that opened the explainer now opens the Ports popover, so the choice is made
    // at the time of the click.
    button(ID::portForwards)->click();
    EXPECT_EQ(toolbar().guestToolsInfo(), nullptr);
    EXPECT_TRUE(toolbar().isPortForwardPermissionPopoverShown());
}

TEST_F(HelperAppDelegateHandlersTest, AFileTheGuestQueuesIsOfferedAndSavedIntoDownloads) {
    launchRunning();
    const fs::path report = hostFile("report.txt", "for the host\n");
    // The guest's control tool gets the path of a host file, whose contents then count as the
    // guest's offer.
    m_sandbox.guestCtl({"queue-file", QString::fromStdString(report.string())});

    // The toolbar shows an item it had hidden at its next layout, after the text has changed.
    ASSERT_TRUE(runMainLoopUntil([&] { return button(ID::queuedFiles)->text() == "1 File"; }, guestWait));
    EXPECT_TRUE(runMainLoopUntil([&] { return button(ID::queuedFiles)->isVisible(); }));
    // Nothing was clicked so far: the popover opens by itself once a file is queued.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return toolbar().queuedFilesPopover() && presented() == toolbar().queuedFilesPopover(); }));
    EXPECT_EQ(toolbar().queuedFileNames(), QStringList{"report.txt"});

    click(presented(), "queuedFiles.saveButton");
    const fs::path saved = downloads() / "report.txt";
    ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(saved); }, guestWait));
    std::ifstream in(saved);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "for the host\n");
    // Downloads is shown in the file manager, and the offer is gone.
    EXPECT_TRUE(runMainLoopUntil([&] { return !m_opener.opened("file").isEmpty(); }));
    // The count drops on a later turn than the file appears, so it has its own wait.
    EXPECT_TRUE(runMainLoopUntil([&] { return toolbar().queuedFileCount() == 0; }, guestWait));
}

TEST_F(HelperAppDelegateHandlersTest, AnOpenFilesPopoverListsEveryFileThatSaveFetches) {
    launchRunning();
    m_sandbox.guestCtl({"queue-file", QString::fromStdString(hostFile("one.txt", "1\n").string())});
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return toolbar().queuedFilesPopover() && presented() == toolbar().queuedFilesPopover(); },
        guestWait));
    // Kept to show further down that the second file is added to the view already open, not to a
    // new one.
    QWidget* view = toolbar().queuedFilesPopover()->contentView();
    // Looks the labels up on each call, since rows may come and go while the popover is open. The
    // name prefix leaves out other eliding labels.
    const auto rowNames = [view] {
        QStringList names;
        for (const auto* label : view->findChildren<platform::ElidingLabel*>())
            if (label->objectName().startsWith("queuedFiles.row."))
                names << label->text();
        return names;
    };
    EXPECT_EQ(rowNames(), QStringList{"one.txt"});

    m_sandbox.guestCtl({"queue-file", QString::fromStdString(hostFile("two.txt", "2\n").string())});
    ASSERT_TRUE(runMainLoopUntil([&] { return toolbar().queuedFileCount() == 2; }, guestWait));
    EXPECT_EQ(toolbar().queuedFilesPopover()->contentView(), view);
    EXPECT_EQ(rowNames(), (QStringList{"one.txt", "two.txt"}));
    auto* subtitle = view->findChild<QLabel*>("queuedFiles.subtitle");
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->text(), "2 files ready to download");

    // One press has to fetch both files, including the one that was queued after the popover
    // opened.
    click(presented(), "queuedFiles.saveButton");
    EXPECT_TRUE(runMainLoopUntil(
        [&] { return fs::exists(downloads() / "one.txt") && fs::exists(downloads() / "two.txt"); },
        guestWait));
}

// One answer to the question about a web address and whether the address is opened as a result.
// Shared by the plain test and the one across a resume.
struct AddressRow {
    const char* name;
    const char* answer;  // the button of the question
    bool opened;
};

// Without this, GoogleTest would print the bytes of the row, pointers included, which say nothing
// and change from run to run.
void PrintTo(const AddressRow& row, std::ostream* out) {
    *out << row.name;
}

class WebAddressAnswerTest : public HelperAppDelegateHandlersTest,
                             public ::testing::WithParamInterface<AddressRow> {};

TEST_P(WebAddressAnswerTest, AWebAddressIsAskedAboutAndOpenedOnlyWhenAllowed) {
    const auto& row = GetParam();
    launchRunning();
    const QString url = "https://example.com/docs?page=1";
    m_sandbox.guestCtl({"announce-url", url});
    // The address is listed before its question is presented, so the two are waited for in turn.
    ASSERT_TRUE(runMainLoopUntil([&] { return toolbar().pendingURLs() == QStringList{url}; }, guestWait));
    ASSERT_TRUE(runMainLoopUntil([&] { return presented() != nullptr; }));
    EXPECT_EQ(presented(), toolbar().urlPermissionContents().front().get());

    click(presented(), row.answer);
    // No wait is needed, as the click opens the address before it returns. A denied address must
    // leave the waiting list just like an opened one.
    EXPECT_EQ(m_opener.opened("https"), row.opened ? QStringList{url} : QStringList{});
    EXPECT_TRUE(toolbar().pendingURLs().isEmpty());
    EXPECT_FALSE(toolbar().popoverManager()->isActive());
}

INSTANTIATE_TEST_SUITE_P(Rows, WebAddressAnswerTest,
                         ::testing::Values(AddressRow{"Open", "urlPermission.openButton", true},
                                           AddressRow{"Deny", "urlPermission.denyButton", false},
                                           AddressRow{"Always", "urlPermission.alwaysButton", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class AnsweredAcrossResumeTest : public HelperAppDelegateHandlersTest,
                                 public ::testing::WithParamInterface<AddressRow> {
protected:
    // The guest's own log, read from its agent as the host's client reaches it.
    bool guestLogHas(const QString& line) const {
        // The socket's folder is not known here, so it is searched for. QDir::System is required,
        // because Qt counts sockets among the system files and leaves them out otherwise. Until
        // the socket exists the answer is false, which lets callers poll.
        QDirIterator sockets(QString::fromStdString(m_sandbox.runtimeFolder().string()), {"vsock-5000.sock"},
                             QDir::System, QDirIterator::Subdirectories);
        if (!sockets.hasNext())
            return false;
        const std::string reply = helper::testing::exchange(
            sockets.next().toStdString(), {"GET /api/v1/logs HTTP/1.1\r\nHost: guest\r\n\r\n"});
        const auto end = reply.find("\r\n\r\n");
        // A reply without a blank line becomes an empty string, which parses to a discarded value
        // and so counts as not logged yet.
        const auto logs = nlohmann::json::parse(
            end == std::string::npos ? std::string() : reply.substr(end + 4), nullptr, false);
        if (!logs.is_object() || !logs.contains("logs"))
            return false;
        const auto& lines = logs["logs"];
        return std::find(lines.begin(), lines.end(), line.toStdString()) != lines.end();
    }
};

// The guest keeps the addresses it asked about in its saved state and repeats them to every new
// event stream; once answered, an address is asked about (or opened) no more after a resume.
TEST_P(AnsweredAcrossResumeTest, OnlyUnansweredAddressesComeBackAfterAResume) {
    const auto& row = GetParam();
    const QString answered = "https://example.com/answered?a=1&b=2";
    const QString waiting = "https://example.com/waiting";
    const QString later = "https://example.com/later";
    launchRunning();
    m_sandbox.guestCtl({"announce-url", answered});
    m_sandbox.guestCtl({"announce-url", waiting});
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return toolbar().pendingURLs() == QStringList{answered, waiting};
        },
        guestWait));
    ASSERT_TRUE(runMainLoopUntil([&] { return presented() != nullptr; }));
    ASSERT_EQ(presented(), toolbar().urlPermissionContents().front().get());
    auto* answer = presented()->contentView()->findChild<QPushButton*>(QString::fromLatin1(row.answer));
    ASSERT_NE(answer, nullptr);
    QTest::mousePress(answer, Qt::LeftButton);
    QTest::mouseRelease(answer, Qt::LeftButton);
    // Always settles the other waiting address as well, so the guest must hear two answers in that
    // row and one in the others.
    const bool always = QString::fromLatin1(row.name) == "Always";
    const QStringList answeredNow = always ? QStringList{answered, waiting} : QStringList{answered};
    // The suspend has to wait for this: an answer that had not reached the guest yet would be
    // missing from its saved state, and the address would be asked about again.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return std::all_of(answeredNow.begin(), answeredNow.end(),
                               [&](const QString& url) { return guestLogHas("The host answered " + url); });
        },
        guestWait));
    // The comparison after the resume starts from this list, since the recorder keeps what was
    // opened before the suspend.
    const QStringList openedBefore = m_opener.opened("https");
    EXPECT_EQ(openedBefore.contains(answered), row.opened);

    m_delegate->suspendVM();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_delegate->state() == HelperAppDelegate::State::stopped; },
                                 guestWait));
    // The first helper is gone before the second starts, so what the new toolbar shows can only
    // have come from the resumed guest.
    m_delegate.reset();
    launchRunning();
    // An address announced after the resume comes behind whatever the guest repeats.
    m_sandbox.guestCtl({"announce-url", later});
    // The last address shows up in one of two places: among the waiting ones, or opened at once
    // after Always. By then the repeated ones have been handled too.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return toolbar().pendingURLs().contains(later) || m_opener.opened("https").contains(later); },
        guestWait));
    // After Always only the last address may be added to the opened ones. In the other rows
    // nothing more is opened: with Open the list stays at the answered address alone, with Deny it
    // stays empty, and the waiting address comes back ahead of the last one.
    if (always) {
        EXPECT_EQ(m_opener.opened("https"), openedBefore + QStringList{later});
        EXPECT_TRUE(toolbar().pendingURLs().isEmpty());
    } else {
        EXPECT_EQ(m_opener.opened("https"), openedBefore);
        EXPECT_EQ(toolbar().pendingURLs(), (QStringList{waiting, later}));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AnsweredAcrossResumeTest,
                         ::testing::Values(AddressRow{"Open", "urlPermission.openButton", true},
                                           AddressRow{"Deny", "urlPermission.denyButton", false},
                                           AddressRow{"Always", "urlPermission.alwaysButton", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An address, the log message it must cause, and a piece of the other message, which must not
// appear.
struct OpenFailureRow {
    const char* name;
    const char* url;
    const char* logged;
    const char* notLogged;
};

void PrintTo(const OpenFailureRow& row, std::ostream* out) {
    *out << row.name;
}

class OpenFailureTest : public ::testing::TestWithParam<OpenFailureRow> {};

// Without a handler for the scheme (no browser), opening a web address fails; the log says so
// rather than blaming the address.
TEST_P(OpenFailureTest, TheLogSaysWhatHappenedToAnAnsweredAddress) {
    const auto& row = GetParam();
    pelko::testing::LogCapture log;
    // No VM is launched here; the adapter's handler is called directly, as if the question had
    // just been answered with Open.
    HelperAppDelegate delegate;
    HelperToolbar toolbar;
    delegate.toolbarAdapter().toolbarURLPermissionDidAllowOnce(toolbar, QString::fromLatin1(row.url));
    // The address is appended to the message, so only a line naming this very address counts, and
    // it must appear exactly once.
    EXPECT_EQ(log.count(QString::fromLatin1(row.logged) + row.url), 1);
    EXPECT_EQ(log.count(QString::fromLatin1(row.notLogged)), 0);
}

// The first address passes the check for a web address and fails at the opener. The second is
// stopped by that check, so no attempt to open it may be logged.
INSTANTIATE_TEST_SUITE_P(
    Rows, OpenFailureTest,
    ::testing::Values(OpenFailureRow{"NoBrowser", "https://example.com/docs",
                                     "PelkoVMHelper: Failed to open guest address ", "Refused"},
                      OpenFailureRow{
                          "NotAWebAddress", "file:///etc/passwd",
                          "PelkoVMHelper: Refused to open guest address that is not http or https: ",
                          "Failed to open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperAppDelegateHandlersTest, AddressesThatAreNotWebAddressesAreRefusedAndLogged) {
    auto& defaults = platform::UserDefaults::standard();
    // Not even the automatic setting opens them.
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        // Stored before the launch; the assertion after the launch confirms that the new run took
        // it up.
        HelperVMSettings(defaults, m_bundle.string()).setOpenURLsAutomatically(automatic);
        // False in the first pass, when nothing has been launched. In the second pass the VM of
        // the first is stopped before the next launch.
        if (m_delegate) {
            m_delegate->terminateVM();
            ASSERT_TRUE(runMainLoopUntil(
                [&] { return m_delegate->state() == HelperAppDelegate::State::stopped; }, guestWait));
        }
        launchRunning();
        ASSERT_EQ(m_delegate->toolbarAdapter().urlAlwaysAllowed(), automatic);
        // Two ways to fail: the first two have a scheme other than http and https, the last two
        // have the right scheme but no host.
        const QStringList refused = {"file:///etc/passwd", "x-pelko-test://run", "http:///no-host",
                                     "https:relative"};
        for (const QString& url : refused)
            m_sandbox.guestCtl({"announce-url", url});
        // A web address after them shows that they have all been handled.
        const QString last = "http://example.org/";
        m_sandbox.guestCtl({"announce-url", last});
        // In the automatic pass the address is opened without waiting. The list can be compared
        // exactly, because the first pass left its own copy unanswered and opened nothing.
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return automatic ? m_opener.opened("http") == QStringList{last}
                                 : toolbar().pendingURLs() == QStringList{last};
            },
            guestWait));
        // The log covers both passes, so each refused address is counted once after the first and
        // twice after the second.
        for (const QString& url : refused)
            EXPECT_EQ(m_log.count("Refused to open guest address that is not http or https: " + url),
                      automatic ? 2 : 1)
                << url.toStdString();
        EXPECT_TRUE(m_opener.opened("file").isEmpty());
        EXPECT_TRUE(m_opener.opened("x-pelko-test").isEmpty());
        EXPECT_EQ(m_opener.opened("https"), QStringList{});
    }
}

TEST_F(HelperAppDelegateHandlersTest, AtMostTenAddressesWaitEachOnceAndAlwaysOpensOnlyThoseWaiting) {
    launchRunning();
    QStringList announced;
    // Two more than may wait. With a limit of ten, n runs from 0 to 11 and the last two addresses
    // find the list full.
    for (int n = 0; n < HelperToolbar::maxPendingURLs + 2; ++n)
        announced << QStringLiteral("https://%1.example/").arg(n);
    for (const QString& url : announced)
        m_sandbox.guestCtl({"announce-url", url});
    m_sandbox.guestCtl({"announce-url", announced.front()});
    // Two beyond the limit and one already waiting.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return m_log.count("Dropped guest address already waiting or over the limit") == 3; },
        guestWait));
    // The first to arrive keep their places; a full list turns newcomers away and pushes nobody
    // out.
    const QStringList waiting = announced.mid(0, HelperToolbar::maxPendingURLs);
    EXPECT_EQ(toolbar().pendingURLs(), waiting);
    EXPECT_TRUE(m_opener.opened("https").isEmpty());

    click(presented(), "urlPermission.alwaysButton");
    // Both lists are sorted, so the order in which waiting addresses are opened is left free.
    QStringList opened = m_opener.opened("https");
    opened.sort();
    QStringList expected = waiting;
    expected.sort();
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(m_log.count(QStringLiteral("Opening %1 waiting guest address(es)").arg(waiting.size())), 1);
    EXPECT_FALSE(toolbar().popoverManager()->isActive());
    EXPECT_TRUE(toolbar().openURLsAutomaticallyEnabled());
    // The choice is stored under a key made from the bundle's path, so it belongs to this VM and
    // not to the helper as a whole.
    EXPECT_EQ(platform::UserDefaults::standard().boolValue(
                  HelperVMSettings::key("openURLsAutomatically_", m_bundle.string())),
              true);

    // From now on an address opens without a question.
    m_sandbox.guestCtl({"announce-url", "https://later.example/"});
    // One more than the batch: the dropped addresses do not return, even though opening is
    // automatic now.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return m_opener.opened("https").size() == waiting.size() + 1; }, guestWait));
    EXPECT_EQ(m_opener.opened("https").last(), "https://later.example/");
    EXPECT_FALSE(toolbar().popoverManager()->isActive());
}

TEST_F(HelperAppDelegateHandlersTest, AProgramListeningInTheGuestIsForwardedBesideTheManualForwards) {
    const std::uint16_t manualHost = freeLoopbackPort();
    // The manual forward must be in the saved configuration before the launch, so that it is there
    // when the automatic one arrives.
    changeConfig([&](kit::VMStoredConfig& config) {
        config.portForwards = {{QUuid::createUuid(), manualHost, 22, true}};
    });
    launchRunning();
    waitForTools(true);
    const std::uint16_t guestPort = freeLoopbackPort();
    m_sandbox.guestCtl({"listen", QString::number(guestPort)});

    ASSERT_TRUE(runMainLoopUntil(
        [&] { return toolbar().autoForwardPopover() && presented() == toolbar().autoForwardPopover(); },
        guestWait));
    // The notice lists only the automatic forward, although a manual one is active as well.
    ASSERT_TRUE(runMainLoopUntil([&] { return toolbar().notificationMappings().size() == 1; }));
    // Read from the notice and not assumed, since the host port need not equal the guest's.
    const std::uint16_t autoHost = toolbar().notificationMappings().front().host;
    EXPECT_EQ(toolbar().notificationMappings().front().guest, guestPort);

    // The manual forward stays in the list, and the Ports popover shows both.
    const auto& entries = toolbar().portForwardEntries();
    ASSERT_EQ(entries.size(), 2u);
    // Keyed by host port, so the check does not depend on the order of the entries.
    std::map<std::uint16_t, bool> automatic;
    for (const auto& entry : entries)
        automatic[entry.hostPort] = entry.isAutoMapped;
    EXPECT_EQ(automatic, (std::map<std::uint16_t, bool>{{manualHost, false}, {autoHost, true}}));
    EXPECT_EQ(button(ID::portForwards)->text(), "2 Ports");
    // The notice is closed first, so that the click finds no popover and simply opens the Ports
    // one.
    toolbar().popoverManager()->dismissPresented();
    button(ID::portForwards)->click();
    ASSERT_TRUE(toolbar().isPortForwardPermissionPopoverShown());
    EXPECT_EQ(toolbar().portsPopover()->contentView()->findChildren<QWidget*>("portRow.label").size(), 2);

    // The automatic forward reaches the guest's echo server.
    QTcpSocket client;
    // Connecting only starts here; the socket makes progress while the loop runs.
    client.connectToHost(QHostAddress::LocalHost, autoHost);
    ASSERT_TRUE(
        runMainLoopUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, guestWait));
    client.write("ping\n");
    QByteArray echoed;
    // TCP may deliver the answer in pieces, so they are collected until the five bytes of "ping\n"
    // are there.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            echoed += client.readAll();
            return echoed.size() >= 5;
        },
        guestWait));
    EXPECT_EQ(echoed, "ping\n");
    // Automatic forwards are never saved.
    EXPECT_EQ(savedConfig().portForwards.size(), 1u);
}

// Clicking Ports while the notice of new forwards is up closes the notice, which acknowledges its
// ports; the empty list that follows on a later turn must not close the Ports popover the click
// has just opened.
TEST_F(HelperAppDelegateHandlersTest, ClickingPortsOverTheNoticeLeavesThePortsPopoverOpen) {
    launchRunning();
    waitForTools(true);
    m_delegate->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_delegate->window()));
    m_sandbox.guestCtl({"listen", QString::number(freeLoopbackPort())});
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return toolbar().autoForwardPopover() && presented() == toolbar().autoForwardPopover(); },
        guestWait));
    // The notice watches presses from its first turn on.
    QCoreApplication::processEvents();

    clickWithMouse(button(ID::portForwards));
    // Checked before the loop runs again: the click itself closed the notice and opened the Ports
    // popover.
    EXPECT_EQ(toolbar().autoForwardPopover(), nullptr);
    ASSERT_TRUE(toolbar().isPortForwardPermissionPopoverShown());
    // Everything queued by the click, the acknowledged list included, has been delivered once a
    // call queued after it has run.
    bool delivered = false;
    QMetaObject::invokeMethod(
        qApp, [&] { delivered = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(runMainLoopUntil([&] { return delivered; }));
    EXPECT_TRUE(toolbar().isPortForwardPermissionPopoverShown());
    EXPECT_EQ(presented(), toolbar().portsPopover());

    // A second click closes it, and nothing opens it again.
    clickWithMouse(button(ID::portForwards));
    // The flag is still set from the first round; without this the next wait would end before
    // anything queued had run.
    delivered = false;
    QMetaObject::invokeMethod(
        qApp, [&] { delivered = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(runMainLoopUntil([&] { return delivered; }));
    EXPECT_FALSE(toolbar().isPortForwardPermissionPopoverShown());
    EXPECT_FALSE(toolbar().popoverManager()->isActive());
}

// The guest lists a new listener at once and names its program in a later report; the name
// reaches the rows of a Ports popover that was open before either.
TEST_F(HelperAppDelegateHandlersTest, AProgramNamedAfterItsPortIsNamedInTheOpenPortsPopover) {
    launchRunning();
    waitForTools(true);
    m_delegate->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_delegate->window()));
    clickWithMouse(button(ID::portForwards));
    ASSERT_TRUE(toolbar().isPortForwardPermissionPopoverShown());
    // Kept so that the rows are later read from this very view, which shows that the open popover
    // was updated in place.
    QWidget* view = toolbar().portsPopover()->contentView();

    const std::uint16_t guestPort = freeLoopbackPort();
    m_sandbox.guestCtl({"listen", QString::number(guestPort)});
    // The name is optional and may also be empty, and an entry counts only once it has a real one.
    // It returns a copy, since the toolbar's list can change while the loop runs.
    const auto named = [&]() -> std::optional<PortForwardEntry> {
        for (const auto& entry : toolbar().portForwardEntries())
            if (entry.guestPort == guestPort && entry.processName && !entry.processName->empty())
                return entry;
        return std::nullopt;
    };
    ASSERT_TRUE(runMainLoopUntil([&] { return named().has_value(); }, guestWait));
    const auto entry = *named();
    EXPECT_EQ(*entry.processName, "pelkovm-guest");
    // Built by the same function as the rows, with the host port taken from the entry, so the test
    // does not depend on which port was chosen.
    const QString expected =
        PortRow::text(entry.hostPort, entry.guestPort, QString::fromStdString(*entry.processName));
    // The toolbar's entries may know the name a turn before the labels do, so the label has its
    // own wait. Exactly one row means that the name changed the existing row and did not add
    // another.
    ASSERT_TRUE(runMainLoopUntil([&] {
        const auto labels = view->findChildren<platform::ElidingLabel*>("portRow.label");
        return labels.size() == 1 && labels.front()->text() == expected;
    }));
    EXPECT_EQ(presented(), toolbar().portsPopover());
}

// A sync direction, an answer, and what follows for the first text and for a later one.
struct ClipboardRow {
    const char* name;
    const char* mode;
    const char* answer;  // the button of the question
    bool guestGetsTheText;
    // Whether the question comes back for new host content; nothing when not looked at: in both
    // directions each focus change also copies the guest's clipboard back, racing the test's copies.
    std::optional<bool> asksForNewContent;
};

void PrintTo(const ClipboardRow& row, std::ostream* out) {
    *out << row.name;
}

class ClipboardQuestionTest : public HelperAppDelegateHandlersTest,
                              public ::testing::WithParamInterface<ClipboardRow> {
protected:
    std::string guestClipboard() const { return automation("/api/v1/clipboard"); }
};

TEST_P(ClipboardQuestionTest, TheQuestionComesOncePerHostClipboardChange) {
    const auto& row = GetParam();
    // fromRawValue gives an optional that is dereferenced unchecked, so the rows must use valid
    // mode names.
    HelperVMSettings(platform::UserDefaults::standard(), m_bundle.string())
        .setClipboardSyncMode(*kit::ClipboardSyncMode::fromRawValue(row.mode));
    launchRunning();
    waitForTools(true);
    // A guest clipboard copied back to the host would race the host copies below.
    if (!row.guestGetsTheText)
        m_sandbox.guestCtl({"set-clipboard", "guest start"});

    // Set before the window is focused, because the host's clipboard is looked at when the window
    // becomes active.
    QGuiApplication::clipboard()->setText("first from the host");
    focusWindow();
    // The question exists as soon as the window is active, so this needs no wait; only its
    // presentation may take another turn.
    ASSERT_NE(toolbar().clipboardPermission(), nullptr);
    ASSERT_TRUE(runMainLoopUntil([&] { return presented() == toolbar().clipboardPermission(); }));
    click(presented(), row.answer);
    EXPECT_EQ(toolbar().clipboardPermission(), nullptr);
    // After a denial the guest must still hold its own "guest start".
    const std::string expected = row.guestGetsTheText ? "first from the host" : "guest start";
    EXPECT_TRUE(runMainLoopUntil([&] { return guestClipboard() == expected; }, guestWait))
        << guestClipboard();

    if (!row.asksForNewContent)
        return;
    // The same content is not asked about again.
    focusWindow();
    EXPECT_EQ(toolbar().clipboardPermission(), nullptr);

    QGuiApplication::clipboard()->setText("second from the host");
    focusWindow();
    // A denial covers only the text it was given for, so new text brings the question back. After
    // Always no question comes, and the new text must reach the guest without one.
    EXPECT_EQ(toolbar().clipboardPermission() != nullptr, *row.asksForNewContent);
    if (!*row.asksForNewContent) {
        EXPECT_TRUE(runMainLoopUntil([&] { return guestClipboard() == "second from the host"; }, guestWait));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClipboardQuestionTest,
                         ::testing::Values(ClipboardRow{"HostToGuestDenied", "hostToGuest",
                                                        "clipboardPermission.denyButton", false, true},
                                           ClipboardRow{"BidirectionalOnce", "bidirectional",
                                                        "clipboardPermission.onceButton", true, std::nullopt},
                                           ClipboardRow{"HostToGuestAlways", "hostToGuest",
                                                        "clipboardPermission.alwaysButton", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sync direction and the state at the suspend, with the text the guest must hold at the end.
struct ResumeRow {
    const char* name;
    const char* mode;
    // Whether the guest's clipboard came to the host before the suspend (the window lost the focus).
    bool guestBroughtOver;
    // What the guest holds once "Once" is answered after the resume.
    const char* guestAfterOnce;
};

void PrintTo(const ResumeRow& row, std::ostream* out) {
    *out << row.name;
}

class ClipboardAcrossResumeTest : public HelperAppDelegateHandlersTest,
                                  public ::testing::WithParamInterface<ResumeRow> {
protected:
    std::string guestClipboard() const { return automation("/api/v1/clipboard"); }
};

TEST_P(ClipboardAcrossResumeTest, AHostCopyMadeWhileSuspendedStaysOnTheHostAndIsAskedAbout) {
    const auto& row = GetParam();
    const QString guestCopy = QStringLiteral("copied in the guest before the suspend");
    const QString hostCopy = QStringLiteral("copied on the host while suspended");
    // Gives the host a known text, so that the guest's copy arriving below is a visible change.
    QGuiApplication::clipboard()->setText("on the host before the start");
    HelperVMSettings(platform::UserDefaults::standard(), m_bundle.string())
        .setClipboardSyncMode(*kit::ClipboardSyncMode::fromRawValue(row.mode));
    launchRunning();
    waitForTools(true);
    m_sandbox.guestCtl({"set-clipboard", guestCopy});
    // Focusing the window is what brings the guest's text to the host, so the rows with false skip
    // it and suspend with that copy still undelivered.
    if (row.guestBroughtOver) {
        focusWindow();
        ASSERT_TRUE(
            runMainLoopUntil([&] { return QGuiApplication::clipboard()->text() == guestCopy; }, guestWait));
    }
    m_delegate->suspendVM();
    ASSERT_TRUE(runMainLoopUntil([&] { return m_delegate->state() == HelperAppDelegate::State::stopped; },
                                 guestWait));
    m_delegate.reset();

    // Copied only after the first helper is destroyed, so no running helper could have seen this
    // change.
    QGuiApplication::clipboard()->setText(hostCopy);
    QStringList hostTexts;
    // Declared after the list it guards: it is destroyed first, which cuts the connection before
    // the list goes away. The recording catches a guest text that is on the host's clipboard only
    // briefly, which the final comparison alone would miss.
    const QObject watching;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &watching,
                     [&] { hostTexts << QGuiApplication::clipboard()->text(); });
    launchRunning();
    waitForTools(true);
    focusWindow();
    // The question must come although the second helper never saw the host's text change.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return presented() && presented() == toolbar().clipboardPermission(); }, guestWait))
        << "no question; the host holds " << QGuiApplication::clipboard()->text().toStdString();
    auto* once = presented()->contentView()->findChild<QPushButton*>("clipboardPermission.onceButton");
    ASSERT_NE(once, nullptr);
    QTest::mousePress(once, Qt::LeftButton);
    QTest::mouseRelease(once, Qt::LeftButton);
    // In the modes that send to the guest, Once delivers the host's text. With guestToHost nothing
    // may go that way, so the guest still holds the copy it had before the suspend.
    EXPECT_TRUE(runMainLoopUntil([&] { return guestClipboard() == row.guestAfterOnce; }, guestWait))
        << guestClipboard();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), hostCopy);
    EXPECT_FALSE(hostTexts.contains(guestCopy)) << hostTexts.join(" | ").toStdString();
}

// The two bidirectional rows differ only in whether the guest's copy had reached the host before
// the suspend, and both must end the same way.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClipboardAcrossResumeTest,
    ::testing::Values(ResumeRow{"BidirectionalAfterTheGuestsCopyCameOver", "bidirectional", true,
                                "copied on the host while suspended"},
                      ResumeRow{"BidirectionalBeforeTheGuestsCopyCameOver", "bidirectional", false,
                                "copied on the host while suspended"},
                      ResumeRow{"HostToGuest", "hostToGuest", false, "copied on the host while suspended"},
                      ResumeRow{"GuestToHost", "guestToHost", true, "copied in the guest before the suspend"}),
    [](const auto& info) { return std::string(info.param.name); });

// One dropped item, the answer to the question if it is a folder, and the place where the guest
// must list it.
struct DropRow {
    const char* name;
    bool folder;
    const char* alertAnswer;  // nothing for a drop without folders
    const char* guestFolder;  // where the guest shows the dropped item
    const char* guestName;
};

void PrintTo(const DropRow& row, std::ostream* out) {
    *out << row.name;
}

class DropTest : public HelperAppDelegateHandlersTest, public ::testing::WithParamInterface<DropRow> {};

TEST_P(DropTest, WhatIsDroppedOnTheWindowReachesTheGuest) {
    const auto& row = GetParam();
    launchRunning();
    waitForTools(true);
    const fs::path file = hostFile("Drops/Notes/todo.txt", "milk\n");
    const fs::path dropped = row.folder ? file.parent_path() : file;

    // Filled only for folders, since a single file is taken without a question. The answerer must
    // be in place before the drop, which does not return until the question is answered.
    std::optional<helper::testing::MessageBoxAnswerer> alert;
    // Cleared before the row's own answerer is made, so the two do not exist at the same time.
    m_unexpectedAlert.reset();
    if (row.alertAnswer)
        alert.emplace(row.alertAnswer);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped.string()))});
    auto* view = m_delegate->window()->vmView();
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &drop);
    EXPECT_TRUE(drop.isAccepted());
    if (alert) {
        EXPECT_TRUE(alert->answered());
    }

    // The drop is accepted at once, but the item reaches the guest later, so its folder is polled.
    EXPECT_TRUE(runMainLoopUntil([&] { return guestFolderHas(row.guestFolder, row.guestName); }, guestWait))
        << row.guestFolder;
    const std::string inside = std::string(row.guestFolder) + "/" + row.guestName;
    if (row.folder) {
        EXPECT_TRUE(runMainLoopUntil([&] { return guestFolderHas(inside, "todo.txt"); }, guestWait));
    }
    // The pointer is tested first, because building a string from a null pointer is undefined; a
    // plain file has no answer.
    const bool shared = row.alertAnswer && std::string(row.alertAnswer) == "Share";
    // Sharing adds one entry to both the toolbar and the saved configuration, so it outlasts this
    // run. Copying leaves both empty.
    EXPECT_EQ(toolbar().sharedFolderEntries().size(), shared ? 1u : 0u);
    EXPECT_EQ(savedConfig().sharedFolders.size(), shared ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DropTest,
                         ::testing::Values(DropRow{"File", false, nullptr, "~/Downloads", "todo.txt"},
                                           DropRow{"FolderShared", true, "Share", "/Volumes/My Shared Files",
                                                   "Notes"},
                                           DropRow{"FolderCopied", true, "Copy", "~/Downloads", "Notes"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper

#include "HelperAppDelegateHandlersTest.moc"
