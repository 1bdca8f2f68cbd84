/*
 * Drives the restore images window as a user would, with a real store and service reading a feed
 * from a test server and files from a cache folder. Two tests check the row view and text helpers
 * alone; the others share a fixture whose load() must run first, since it creates the store and
 * the view. Tests then find widgets by object name, press them, turn the main loop until the
 * result shows, and compare rows, store and cache folder. Files put in the cache before load()
 * decide the state in which rows start.
 */
#include "app/restore/RestoreImagesDemoView.h"

#include "app/restore/App2RestoreImageStore.h"
#include "app/restore/FeedServerTestSupport.h"
#include "app/restore/RestoreImageRowView.h"
#include "app/restore/RestoreServiceTestSupport.h"
#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/ElidingLabel.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

namespace pelko::app {
namespace {

using pelko::testing::runMainLoopUntil;
using testing::FeedServer;

TEST(RestoreImageRowViewTest, ProgressTexts) {
    struct ProgressCase {
        App2RestoreImageStore::DownloadStatus status;
        const char* expected;
    };
    const ProgressCase cases[] = {
        {{0, 0, 0, {}}, "0 KB / Unknown \u00B7 0 B/s"},
        {{10'485'760, 25'000'000, 0, {}}, "10.5 MB / 25 MB \u00B7 0 B/s"},
        {{2'000'000'000, 15'000'000'000, 12'345'678.9, {}}, "2 GB / 15 GB \u00B7 12.3 MB/s"},
    };
    for (const ProgressCase& c : cases)
        EXPECT_EQ(RestoreImageRowView::progressText(c.status), c.expected);
    EXPECT_EQ(RestoreImagesDemoView::importDialogTitle(1), "Import 1 IPSW file");
    EXPECT_EQ(RestoreImagesDemoView::importDialogTitle(3), "Import 3 IPSW files");
}

// The warning of an image too new for the machine is shortened with an ellipsis in a narrow
// row, instead of being cut off in the middle of a letter.
TEST(RestoreImageRowViewTest, ANarrowRowShortensItsWarningAtItsEnd) {
    const QString warning = "Requires macOS 26 \u2014 this machine supports up to macOS 15";
    App2RestoreImage image;
    image.version = "26.0";
    image.build = "25A1";
    image.compatibilityWarning = warning;
    RestoreImageRowView row;
    row.show(image, std::nullopt);
    row.QWidget::show();
    auto* shown = row.findChild<platform::ElidingLabel*>("restoreImages.rowWarning");
    ASSERT_NE(shown, nullptr);
    // The text must fit whole at 900 and be shortened at 420; the row is resized rather than
    // rebuilt, so the label has to follow a change of width.
    for (const int width : {900, 420}) {
        SCOPED_TRACE(width);
        row.resize(width, row.sizeHint().height());
        QCoreApplication::processEvents();
        const QString drawn = shown->displayedText();
        // Checks both directions at once: a shortened text at 900 fails, and so does a full one at
        // 420.
        EXPECT_EQ(drawn == warning, width == 900) << drawn.toStdString();
        if (drawn != warning) {
            EXPECT_TRUE(drawn.endsWith(QChar(0x2026))) << drawn.toStdString();
        }
        // The label's right edge, measured in the row's coordinates, has to stay inside the row;
        // an ellipsis beyond the edge would not be seen.
        EXPECT_LE(shown->mapTo(&row, QPoint(shown->width(), 0)).x(), row.width());
    }
}

class RestoreImagesDemoViewTest : public testing::RestoreServiceTest {
protected:
    // Points the service at the feed, builds store and view, and waits for the load to end. An
    // ASSERT that fails here leaves only this helper, so the calling test goes on.
    void load(FeedServer& server, const QString& feed = "ipsw.xml") {
        m_service->setFeedURL(server.url(feed));
        m_store = std::make_unique<App2RestoreImageStore>(*m_service);
        m_view = std::make_unique<RestoreImagesDemoView>(*m_store);
        m_view->resize(640, 480);
        m_view->show();
        bool loadingShown = false;
        // Watched through the signal because the loading line may come and go between two polls.
        // The view connected to the store first, in its constructor, so it has already shown or
        // hidden the line when this runs.
        QObject::connect(m_store.get(), &App2RestoreImageStore::isLoadingChanged, m_view.get(), [&] {
            loadingShown |=
                m_store->isLoading() && m_view->findChild<QWidget*>("restoreImages.loading")->isVisible();
        });
        // "Not loading" alone would also hold before the load has begun, so the wait asks for
        // images or an error as well. A feed that lists no images would therefore never satisfy
        // it.
        ASSERT_TRUE(runMainLoopUntil([&] {
            return (!m_store->isLoading() && !m_store->images().empty()) || m_store->errorMessage();
        }));
        EXPECT_TRUE(loadingShown);
        EXPECT_FALSE(m_view->findChild<QWidget*>("restoreImages.loading")->isVisible());
    }
    // Goes through the view's own rowView, which makes a view for a row out of sight, so the tests
    // do not have to scroll. Null when the store lists no such file.
    RestoreImageRowView* rowView(const QString& filename) const {
        for (const App2RestoreImage& image : m_store->images())
            if (image.filename == filename)
                return m_view->rowView(image.id);
        return nullptr;
    }
    // Reads a row's state from what it offers: "menu" when the menu button shows, else the text of
    // the plain button. isVisibleTo asks about visibility within the row, whatever the state of
    // the window. The row must exist, as the view is used without a check.
    QString actionOf(const QString& filename) const {
        auto* view = rowView(filename);
        if (view->findChild<QToolButton*>("restoreImages.rowMenuButton")->isVisibleTo(view))
            return "menu";
        return view->findChild<QPushButton*>("restoreImages.rowButton")->text();
    }
    // Message boxes may open on a later turn of the loop, so this polls until one of that name is
    // visible. After a timeout the expectation fails and the result may be null.
    QMessageBox* waitForBox(const char* name) {
        QMessageBox* box = nullptr;
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return (box = m_view->findChild<QMessageBox*>(name)) && box->isVisible(); }));
        return box;
    }
    static void pressWithMouse(QWidget* button) {
        QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
        QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
    }
    // The events are processed afterwards so that whatever the answer queued has run before the
    // test looks at the outcome.
    void press(QMessageBox* box, const char* button) {
        pressWithMouse(box->findChild<QPushButton*>(button));
        QCoreApplication::processEvents();
    }
    void pressRowButton(const QString& filename) {
        pressWithMouse(rowView(filename)->findChild<QPushButton*>("restoreImages.rowButton"));
    }
    // A destructive item: marked, in a menu that draws marked items in the destructive colour.
    static void expectDrawnRed(QMenu* menu, QAction* item) {
        EXPECT_TRUE(platform::DestructiveStyle::isMarked(item)) << item->text().toStdString();
        EXPECT_TRUE(qobject_cast<platform::DestructiveAwareMenu*>(menu)) << item->text().toStdString();
    }
    // Compared with the destructive colour for the box's own palette, so the check holds in light
    // and dark themes alike.
    static void expectRed(QMessageBox* box, const char* button) {
        EXPECT_EQ(box->findChild<QPushButton*>(button)->palette().color(QPalette::ButtonText),
                  platform::DestructiveStyle::color(box->palette()))
            << button;
    }
    // Writes a file of one byte; its name decides the row's state. The plain name is a finished
    // image, an added ".download" a partial one, and an added ".unverified" one whose check still
    // waits for an answer.
    void writeCached(const QString& name) {
        QFile file(cachePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

    // Declared before the view and so destroyed after it, as the view keeps a reference to the
    // store.
    std::unique_ptr<App2RestoreImageStore> m_store;
    std::unique_ptr<RestoreImagesDemoView> m_view;
};

// Covers a finished, a partial and an absent image side by side, then starts and cancels a
// download on the absent one.
TEST_F(RestoreImagesDemoViewTest, EachRowOffersTheActionOfItsState) {
    FeedServer server({"--image", "Done.ipsw:15.1:A1:1M", "--image", "Half.ipsw:15.0:A2:1M", "--image",
                       "Slow.ipsw:14.0:A3:1M"});
    writeCached("Done.ipsw");
    writeCached("Half.ipsw.download");
    load(server);
    EXPECT_FALSE(m_view->findChild<QWidget*>("restoreImages.loading")->isVisible());
    EXPECT_EQ(actionOf("Done.ipsw"), "menu");
    EXPECT_EQ(actionOf("Half.ipsw"), "Resume");
    EXPECT_EQ(actionOf("Slow.ipsw"), "Download");
    // Set after load(), so that the feed itself is not held up. The stall keeps the download
    // unfinished while the row is looked at.
    server.setFaults("stall=30000");
    pressRowButton("Slow.ipsw");
    EXPECT_EQ(actionOf("Slow.ipsw"), "Cancel");
    auto* progress = rowView("Slow.ipsw")->findChild<QLabel*>("restoreImages.rowProgressText");
    EXPECT_TRUE(progress->isVisibleTo(m_view.get()));
    // Nothing has arrived and no total is known, which gives the same text as the all-zero case in
    // ProgressTexts.
    EXPECT_EQ(progress->toolTip(), "0 KB / Unknown \u00B7 0 B/s");
    // The same button now cancels. With nothing received, the row goes back to "Download" and not
    // to "Resume".
    pressRowButton("Slow.ipsw");
    EXPECT_EQ(actionOf("Slow.ipsw"), "Download");
}

// A long feed opens with views only for the rows in sight (and a few beyond); a scroll to the end
// gives the rows that come into sight theirs and takes the others' away.
TEST_F(RestoreImagesDemoViewTest, ALongFeedHasViewsOnlyForTheRowsInSight) {
    FeedServer server;
    constexpr int count = 3000;
    QByteArray feed = "<plist version=\"1.0\"><array>";
    for (int index = 0; index < count; ++index)
        feed += "<dict><key>FirmwareURL</key><string>" +
                server.url(QString("Image%1.ipsw").arg(index)).toString().toUtf8() +
                "</string><key>ProductVersion</key><string>15." + QByteArray::number(index) +
                "</string><key>BuildVersion</key><string>B" + QByteArray::number(index) + "</string></dict>";
    // The feed is written by hand here, one entry per index with its own version and build, from
    // "15.0" and "B0" up to "15.2999" and "B2999".
    server.writeFile("ipsw.xml", feed + "</array></plist>");
    load(server);
    ASSERT_EQ(m_store->images().size(), std::size_t(count));
    auto* list = m_view->findChild<QAbstractItemView*>("restoreImages.list");
    EXPECT_EQ(list->model()->rowCount(), count);
    // Counts every row view that exists under the window, and tells whether the named image has a
    // visible one with its own title. The title check catches a view that was made but filled from
    // another row.
    const auto viewsShowing = [&](const QString& filename) {
        int views = 0;
        bool shown = false;
        for (const RestoreImageRowView* view : m_view->findChildren<RestoreImageRowView*>()) {
            ++views;
            shown |= view->row().filename == filename && view->isVisible() &&
                     view->findChild<QLabel*>("restoreImages.rowTitle")->text() ==
                         "macOS " + view->row().version + " (" + view->row().build + ")";
        }
        return std::pair(views, shown);
    };
    // The first and last images are taken from the store's list, so the test does not depend on
    // the order the store gives them.
    const auto [atTop, firstShown] = viewsShowing(m_store->images().front().filename);
    EXPECT_TRUE(firstShown);
    EXPECT_GT(atTop, 0);
    // A loose bound: a window 480 high shows few rows, and making views for all 3000 would go far
    // past it.
    EXPECT_LT(atTop, 30);
    // The jump passes over all the rows between, which must not leave views behind.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const auto [atEnd, lastShown] = viewsShowing(m_store->images().back().filename);
    EXPECT_TRUE(lastShown);
    EXPECT_LT(atEnd, 30);
    // A row scrolled out of the viewport would still count as visible to Qt, so a false here means
    // that its view was retired.
    EXPECT_FALSE(viewsShowing(m_store->images().front().filename).second);
}

// The server was given no such file, so load() ends through the error message and not through
// images.
TEST_F(RestoreImagesDemoViewTest, AFeedErrorIsShownAsARedLine) {
    FeedServer server;
    load(server, "missing.xml");
    auto* error = m_view->findChild<QLabel*>("restoreImages.errorLabel");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "Received an invalid response from the IPSW feed.");
    // The label must not interpret markup, since an error text can carry words from outside.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
}

// Takes the drop through its outcomes in turn: refused, taken without a question, cancelled, and
// imported.
TEST_F(RestoreImagesDemoViewTest, DroppedIPSWFilesAreImportedAfterConfirmation) {
    FeedServer server({"--image", "Sequoia.ipsw:15.1:A1:1M"});
    load(server);
    QTemporaryDir outside;
    // The capital suffix checks that the match ignores case, and the second file checks that
    // others are left out. Both may be empty, as only their names matter here.
    for (const char* name : {"Dropped_15.3_24D1.IPSW", "other.dmg"}) {
        QFile file(outside.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QMimeData nothing;
    nothing.setText("not files");
    EXPECT_FALSE(m_view->handleDrop(nothing));
    QMimeData onlyOther;
    onlyOther.setUrls({QUrl::fromLocalFile(outside.filePath("other.dmg"))});
    // Local files were dropped, so the drop counts as taken although none of them can be imported.
    EXPECT_TRUE(m_view->handleDrop(onlyOther));
    // Gives a wrongly queued dialog the chance to open; without this turn of the loop the next
    // check could not fail.
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_view->findChild<QMessageBox*>("restoreImages.importDialog"));

    QMimeData mixed;
    mixed.setUrls({QUrl::fromLocalFile(outside.filePath("Dropped_15.3_24D1.IPSW")),
                   QUrl::fromLocalFile(outside.filePath("other.dmg"))});
    EXPECT_TRUE(m_view->handleDrop(mixed));
    QMessageBox* dialog = waitForBox("restoreImages.importDialog");
    // Two files were dropped but only the image is counted.
    EXPECT_EQ(dialog->text(), "Import 1 IPSW file");
    press(dialog, "restoreImages.importCancelButton");
    EXPECT_TRUE(m_view->pendingDropURLs().isEmpty());
    EXPECT_EQ(m_store->images().size(), 1u);

    // The same drop again shows that a cancelled import leaves nothing that blocks the next one.
    EXPECT_TRUE(m_view->handleDrop(mixed));
    press(waitForBox("restoreImages.importDialog"), "restoreImages.importCopyButton");
    // The copy may finish after the press has returned, so the new row is waited for: one image
    // from the feed and one imported.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_store->images().size() == 2; }));
    EXPECT_TRUE(rowView("Dropped_15.3_24D1.IPSW"));
    EXPECT_TRUE(QFile::exists(cachePath("Dropped_15.3_24D1.IPSW")));
    EXPECT_FALSE(QFile::exists(cachePath("other.dmg")));
}

// Each file is downloaded, fails its check and gets one of the two answers. Afterwards the row's
// action and the cache folder must agree with that answer.
TEST_F(RestoreImagesDemoViewTest, AFailedCheckIsAnsweredWithTrashOrKeep) {
    FeedServer server;
    server.writeFile("a.ipsw", "first");
    server.writeFile("b.ipsw", "second");
    QByteArray feed = "<plist version=\"1.0\"><array>";
    // A SHA-1 digest has 40 hexadecimal digits, so the expected value "ABC" cannot match whatever
    // the server sends.
    for (const char* name : {"a.ipsw", "b.ipsw"})
        feed += "<dict><key>FirmwareURL</key><string>" + server.url(name).toString().toUtf8() +
                "</string><key>ProductVersion</key><string>15.1</string><key>BuildVersion</key><string>" +
                name + "</string><key>FirmwareSHA1</key><string>ABC</string></dict>";
    server.writeFile("ipsw.xml", feed + "</array></plist>");
    load(server);
    struct AnswerCase {
        const char* file;
        const char* button;
        QString action;
    };
    // Trash leaves nothing in the cache, so the row offers the download again; Keep turns the file
    // into a finished image with its menu.
    const AnswerCase cases[] = {{"a.ipsw", "restoreImages.verificationTrashButton", "Download"},
                                {"b.ipsw", "restoreImages.verificationKeepButton", "menu"}};
    for (const AnswerCase& c : cases) {
        pressRowButton(c.file);
        QMessageBox* alert = waitForBox("restoreImages.verificationAlert");
        EXPECT_EQ(alert->text(), "Verification Failed");
        EXPECT_TRUE(alert->informativeText().startsWith(QString("The SHA-1 checksum for \"") + c.file +
                                                        "\" does not match"));
        EXPECT_TRUE(alert->informativeText().contains("\n\nExpected: ABC\nActual: "));
        expectRed(alert, "restoreImages.verificationTrashButton");
        press(alert, c.button);
        // The answer must also clear the failure in the store, or the alert would come up again.
        EXPECT_FALSE(m_store->verificationFailure());
        EXPECT_EQ(actionOf(c.file), c.action) << c.file;
    }
    EXPECT_FALSE(QFile::exists(cachePath("a.ipsw")));
    EXPECT_TRUE(QFile::exists(cachePath("b.ipsw")));
}

// A failed check that was never answered (the app quit first) is offered again after a restart,
// with the same two answers; feed text that would reorder itself is shown neutralised.
TEST_F(RestoreImagesDemoViewTest, AnUnansweredCheckIsOfferedAgainAfterARestart) {
    FeedServer server;
    server.writeFile("a.ipsw", "content");
    server.writeFile("b.ipsw", "content");
    QByteArray feed = "<plist version=\"1.0\"><array>";
    // The version carries U+202E, which reverses the text after it; the row title below must show
    // U+FFFD in its place. The build is the file name, so the two titles differ.
    for (const char* name : {"a.ipsw", "b.ipsw"})
        feed += "<dict><key>FirmwareURL</key><string>" + server.url(name).toString().toUtf8() +
                "</string><key>ProductVersion</key><string>15.1\u202Eevil</string><key>BuildVersion</"
                "key><string>" +
                name + "</string></dict>";
    server.writeFile("ipsw.xml", feed + "</array></plist>");
    // Only the marked files exist, as if the app had quit with the question open. No download runs
    // in this test, so the state has to come from the folder alone.
    writeCached("a.ipsw.unverified");
    writeCached("b.ipsw.unverified");
    load(server);
    struct AnswerCase {
        const char* file;
        int item;  // in the row's menu: Keep, divider, Move to Trash
        QString action;
        bool kept;
    };
    const AnswerCase cases[] = {{"a.ipsw", 0, "menu", true}, {"b.ipsw", 2, "Download", false}};
    for (const AnswerCase& c : cases) {
        RestoreImageRowView* view = rowView(c.file);
        ASSERT_TRUE(view);
        // One byte rounds down to "0 MB".
        EXPECT_EQ(view->findChild<QLabel*>("restoreImages.rowSize")->text(), "0 MB (failed verification)");
        EXPECT_EQ(view->findChild<QLabel*>("restoreImages.rowTitle")->text(),
                  QString("macOS 15.1\uFFFDevil (") + c.file + ")");
        EXPECT_EQ(actionOf(c.file), "menu");
        QMenu* menu = view->unverifiedMenu();
        ASSERT_EQ(menu->actions().size(), 3);
        EXPECT_EQ(menu->actions()[0]->text(), "Keep");
        EXPECT_EQ(menu->actions()[2]->text(), "Move to Trash");
        EXPECT_FALSE(platform::DestructiveStyle::isMarked(menu->actions()[0]));
        expectDrawnRed(menu, menu->actions()[2]);
        // Index 0 is Keep and index 2 Move to Trash; index 1 is the divider.
        menu->actions()[c.item]->trigger();
        QCoreApplication::processEvents();
        EXPECT_EQ(actionOf(c.file), c.action) << c.file;
        // Keep gives the file its plain name, while trash leaves no file of that name.
        EXPECT_EQ(QFile::exists(cachePath(c.file)), c.kept) << c.file;
        // Either answer must remove the marked name, or the question would return at the next
        // start.
        EXPECT_FALSE(QFile::exists(cachePath(QString(c.file) + ".unverified"))) << c.file;
    }
}

TEST_F(RestoreImagesDemoViewTest, AFailedDownloadSaysWhyOnItsRow) {
    FeedServer server({"--image", "Broken.ipsw:15.1:A1:1M"});
    load(server);
    // Set once the feed has loaded, so that the fault meets the download and not the feed.
    server.setFaults("status=404@2-");
    pressRowButton("Broken.ipsw");
    // The download starts on a later turn of the loop, so "not downloading" alone may be seen
    // before it began: the wait is for its end as the row tells it.
    const auto errorShown = [&] {
        // Looked up again on each poll, because a reset of the model drops the row views and an
        // older pointer could dangle.
        const auto* row = rowView("Broken.ipsw");
        const auto* error = row ? row->findChild<QLabel*>("restoreImages.rowError") : nullptr;
        return error && error->isVisibleTo(m_view.get()) && !m_store->images().front().isDownloading;
    };
    ASSERT_TRUE(runMainLoopUntil(errorShown, std::chrono::seconds(60)));
    auto* error = rowView("Broken.ipsw")->findChild<QLabel*>("restoreImages.rowError");
    // The reason is read from the tooltip, and only its stable beginning is compared.
    EXPECT_TRUE(error->toolTip().contains("The server answered 404 instead of the range"))
        << error->toolTip().toStdString();
    // The failed attempt leaves no partial file to go on from, so the row offers "Download" again.
    EXPECT_EQ(actionOf("Broken.ipsw"), "Download");
}

// Asks twice, so that both answers are seen on the same image: Cancel must change nothing, and
// Delete must remove the row and the file.
TEST_F(RestoreImagesDemoViewTest, DeletingAsksFirst) {
    FeedServer server({"--image", "Sequoia.ipsw:15.1:A1:1M"});
    writeCached("Sequoia.ipsw");
    load(server);
    QMenu* menu = rowView("Sequoia.ipsw")->downloadedMenu();
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Show in Files");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_FALSE(platform::DestructiveStyle::isMarked(actions[0]));
    expectDrawnRed(menu, actions[2]);
    actions[2]->trigger();
    QMessageBox* alert = waitForBox("restoreImages.deleteAlert");
    expectRed(alert, "restoreImages.deleteConfirmButton");
    // The file name in the question is what tells the user which image is about to go.
    EXPECT_EQ(alert->informativeText(), "\"Sequoia.ipsw\" will be permanently deleted.");
    press(alert, "restoreImages.deleteCancelButton");
    EXPECT_EQ(m_store->images().size(), 1u);
    // The same action is used again: the cancelled question must leave the row, its view and its
    // menu in place.
    actions[2]->trigger();
    press(waitForBox("restoreImages.deleteAlert"), "restoreImages.deleteConfirmButton");
    // Looked at straight after the press, with no wait, so the deletion has to be done by the time
    // the alert's answer has been handled.
    EXPECT_TRUE(m_store->images().empty());
    EXPECT_FALSE(QFile::exists(cachePath("Sequoia.ipsw")));
}

}  // namespace
}  // namespace pelko::app
