/*
 * Feeds synthetic Qt drag, drop, mouse and activation events to the view and checks what comes
 * out: the calls on a recording delegate, the wording of the share-or-copy question, the drop zone
 * overlay and the keyboard focus. The fixture builds a small folder tree on disk, and its drop()
 * turns names from that tree into a drag entry followed by a drop, so a test only compares the
 * recorded calls with what it expects. Folder drops run from a table, one row per button and
 * outcome. The enumeration and focus tests at the end do without the fixture and build their own
 * files and window.
 */
#include "helper/ui/FocusableVMView.h"

#include "helper/ui/MessageBoxAnswererTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>

#include <fstream>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;

// The arguments of one share call, kept together so that the defaulted comparison can check whole
// lists of calls at once.
struct ShareRequest {
    std::vector<fs::path> folders;
    bool readOnly = false;
    std::vector<FileWithRelativePath> copyFiles;
    bool operator==(const ShareRequest&) const = default;
};

// Appends one entry per call instead of merging them, so a test can tell no call (an empty outer
// list) from a call with no files (one empty inner list), and one call with two files from two
// calls with one.
class RecordingTransferDelegate : public FileTransferDelegate {
public:
    void fileTransferDidReceiveFiles(const std::vector<FileWithRelativePath>& files) override {
        received.push_back(files);
    }
    void fileTransferDidRequestShareFolders(const std::vector<fs::path>& folders, bool readOnly,
                                            const std::vector<FileWithRelativePath>& copyFiles) override {
        shares.push_back({folders, readOnly, copyFiles});
    }
    std::vector<std::vector<FileWithRelativePath>> received;
    std::vector<ShareRequest> shares;
};

// The view keeps a plain pointer to the delegate, so m_delegate is declared before m_view: members
// are destroyed in reverse order, and the view goes first while the delegate still exists.
class FocusableVMViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the test body be skipped, so nothing is written or
        // dropped when the temporary folder could not be made.
        ASSERT_TRUE(m_directory.isValid());
        m_root = m_directory.path().toStdString();
        for (const char* file : {"a.txt", "b.txt", "Photos/x.jpg", "Photos/2023/a.jpg", "Photos/.DS_Store",
                                 "Photos/.cache/thumb.jpg", "Music/song.mp3", "Video/clip.mov"}) {
            // An output stream does not create missing folders. For "Photos/2023/a.jpg" this makes
            // both levels; for "a.txt" the parent is the existing root and nothing happens.
            fs::create_directories((m_root / file).parent_path());
            std::ofstream(m_root / file) << file;
        }
        // Made separately because the loop above only creates folders that hold a file.
        fs::create_directories(m_root / "Empty");
        m_view.setFileTransferDelegate(&m_delegate);
    }

    fs::path at(const std::string& name) const { return m_root / name; }
    // An expected item: the absolute path on disk beside the name under which the guest should get
    // it.
    FileWithRelativePath file(const std::string& name, const std::string& relative) const {
        return {at(name), relative};
    }

    // Drops the named items (in that order) and says whether the view took the drop.
    bool drop(const std::vector<std::string>& names) {
        // The events only point to this data, so it has to outlive both of them. Names are not
        // checked for existence here, which lets tests drop items that are not on disk.
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& name : names)
            urls << QUrl::fromLocalFile(QString::fromStdString(at(name).string()));
        data.setUrls(urls);
        // A drop arrives at the widget that took the drag's entry.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&m_view, &enter);
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&m_view, &event);
        return event.isAccepted();
    }

    QTemporaryDir m_directory;
    fs::path m_root;
    RecordingTransferDelegate m_delegate;
    FocusableVMView m_view;
};

TEST_F(FocusableVMViewTest, DroppedFilesGoToTheDelegateUnderTheirNames) {
    // "gone.txt" was never created. It is left out without spoiling the drop, and the other two
    // keep their order and arrive in a single call.
    EXPECT_TRUE(drop({"a.txt", "gone.txt", "b.txt"}));
    ASSERT_EQ(m_delegate.received.size(), 1u);
    EXPECT_EQ(m_delegate.received[0],
              (std::vector<FileWithRelativePath>{file("a.txt", "a.txt"), file("b.txt", "b.txt")}));
    EXPECT_TRUE(m_delegate.shares.empty());
}

TEST_F(FocusableVMViewTest, ADropWhoseFilesAllVanishedIsRefused) {
    EXPECT_FALSE(drop({"gone.txt", "also-gone"}));
    // The delegate is not called at all, rather than called with an empty list.
    EXPECT_TRUE(m_delegate.received.empty());
}

TEST_F(FocusableVMViewTest, WithoutADelegateTheDropIsStillTaken) {
    m_view.setFileTransferDelegate(nullptr);
    // Whether a drop is accepted depends on the files in it, not on somebody being there to
    // receive them.
    EXPECT_TRUE(drop({"a.txt"}));
    EXPECT_TRUE(m_delegate.received.empty());
}

// One folder drop: what is dropped, how the question is answered, and what must then be shown and
// handed on. An empty received list together with no shared value means that the delegate hears
// nothing.
struct FolderDropRow {
    const char* name;
    std::vector<std::string> dropped;
    QString button;
    std::optional<bool> readOnlyBox;  // nothing leaves the box as shown
    QString informativeText;
    // Relative paths of what reaches didReceiveFiles (item names of the fixture beside them).
    std::vector<std::pair<std::string, std::string>> received;
    std::optional<std::pair<std::vector<std::string>, bool>> shared;  // folders and read-only flag
    std::vector<std::pair<std::string, std::string>> sharedLooseFiles;
};

const QString oneFolderText = QStringLiteral(
    "You dropped a folder (Photos).\n\nShare mounts the folder in the guest for direct access.\nCopy sends "
    "individual files to the guest.");

class FolderDropTest : public FocusableVMViewTest, public ::testing::WithParamInterface<FolderDropRow> {};

TEST_P(FolderDropTest, AsksShareOrCopyAndHandsOnTheChoice) {
    const auto& row = GetParam();
    // Has to exist before the drop, because the question is asked and answered while drop() is
    // still running; the check after it does not run the event loop.
    testing::MessageBoxAnswerer answerer(row.button, row.readOnlyBox);
    EXPECT_TRUE(drop(row.dropped));

    // Stops the test here when no question appeared, as the next line dereferences what was shown.
    ASSERT_TRUE(answerer.answered());
    const auto& shown = *answerer.shown();
    EXPECT_EQ(shown.text, "Share or Copy?");
    EXPECT_EQ(shown.informativeText, row.informativeText);
    // Sorted so that the test does not depend on the order in which the buttons were laid out.
    QStringList buttons = shown.buttons;
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Cancel", "Copy", "Share"}));
    EXPECT_EQ(shown.defaultButton, "Share");
    EXPECT_EQ(shown.checkBoxText, QStringLiteral("Read only"));
    // The box starts out checked, which is why a row that leaves it alone and answers Share
    // expects a read-only share.
    EXPECT_TRUE(shown.checkBoxChecked);

    std::vector<std::vector<FileWithRelativePath>> expectedReceived;
    // Without expected files the outer list stays empty, so even one call with an empty list would
    // fail the comparison. Copying the empty folder relies on this.
    if (!row.received.empty()) {
        expectedReceived.emplace_back();
        for (const auto& [name, relative] : row.received)
            expectedReceived.back().push_back(file(name, relative));
    }
    EXPECT_EQ(m_delegate.received, expectedReceived);

    std::vector<ShareRequest> expectedShares;
    // Loose files dropped beside a shared folder travel in the same request as files to copy, and
    // do not come through the other delegate method.
    if (row.shared) {
        ShareRequest request{{}, row.shared->second, {}};
        for (const auto& folder : row.shared->first)
            request.folders.push_back(at(folder));
        for (const auto& [name, relative] : row.sharedLooseFiles)
            request.copyFiles.push_back(file(name, relative));
        expectedShares.push_back(request);
    }
    EXPECT_EQ(m_delegate.shares, expectedShares);
}

// In the copy row "a.txt" is dropped first yet comes after the folder's files, and
// "Photos/.DS_Store" and "Photos/.cache/thumb.jpg" are missing because hidden items are skipped.
// The share rows send "a.txt" and "b.txt" along but list nothing from inside Photos, as the folder
// itself is handed over. The last argument turns each row's name into a test name, so names must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Drops, FolderDropTest,
    ::testing::Values(
        FolderDropRow{"ShareWritable",
                      {"a.txt", "Photos", "b.txt"},
                      "Share",
                      false,
                      oneFolderText,
                      {},
                      std::pair{std::vector<std::string>{"Photos"}, false},
                      {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}}},
        FolderDropRow{"ShareReadOnlyByDefault",
                      {"Photos"},
                      "Share",
                      std::nullopt,
                      oneFolderText,
                      {},
                      std::pair{std::vector<std::string>{"Photos"}, true},
                      {}},
        FolderDropRow{"CopySendsVisibleFolderFilesThenLooseFiles",
                      {"a.txt", "Photos", "b.txt"},
                      "Copy",
                      std::nullopt,
                      oneFolderText,
                      {{"Photos/x.jpg", "Photos/x.jpg"},
                       {"Photos/2023/a.jpg", "Photos/2023/a.jpg"},
                       {"a.txt", "a.txt"},
                       {"b.txt", "b.txt"}},
                      std::nullopt,
                      {}},
        FolderDropRow{
            "CopyOfAnEmptyFolderSendsNothing",
            {"Empty"},
            "Copy",
            std::nullopt,
            QStringLiteral("You dropped a folder (Empty).\n\nShare mounts the folder in the guest for "
                           "direct access.\nCopy sends individual files to the guest."),
            {},
            std::nullopt,
            {}},
        FolderDropRow{"CancelDoesNothing",
                      {"Photos", "a.txt"},
                      "Cancel",
                      std::nullopt,
                      oneFolderText,
                      {},
                      std::nullopt,
                      {}},
        FolderDropRow{
            "ThreeFoldersAreNamed",
            {"Photos", "Music", "Video"},
            "Share",
            std::nullopt,
            QStringLiteral("You dropped 3 folders (Photos, Music, Video).\n\nShare mounts the folder "
                           "in the guest for direct access.\nCopy sends individual files to the guest."),
            {},
            std::pair{std::vector<std::string>{"Photos", "Music", "Video"}, true},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FocusableVMViewTest, TheDropZoneShowsOnlyForFileDragsAndFadesAway) {
    auto* overlay = m_view.findChild<QWidget*>("dropZoneOverlay");
    ASSERT_NE(overlay, nullptr);
    // The view is never shown in this test, so isVisible() would be false throughout; isHidden()
    // tells whether the overlay itself was hidden.
    EXPECT_TRUE(overlay->isHidden());

    QMimeData text;
    text.setText("not a file");
    QDragEnterEvent textEnter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_view, &textEnter);
    EXPECT_FALSE(textEnter.isAccepted());
    EXPECT_TRUE(overlay->isHidden());

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString(at("a.txt").string()))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_view, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_FALSE(overlay->isHidden());

    // Leaving only starts the fade-out; the overlay becomes hidden when that ends, so the loop has
    // to run.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&m_view, &leave);
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return overlay->isHidden(); }));

    // A drag that comes back while the fade-out runs ends with a visible overlay after its next update.
    QCoreApplication::sendEvent(&m_view, &enter);
    QCoreApplication::sendEvent(&m_view, &leave);
    QCoreApplication::sendEvent(&m_view, &enter);
    // The fade-out begun by the second leave still runs to its end and hides the overlay, although
    // the drag is back inside. The move event below then shows it again.
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return overlay->isHidden(); }));
    QDragMoveEvent move(QPoint(6, 6), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_view, &move);
    EXPECT_TRUE(move.isAccepted());
    EXPECT_FALSE(overlay->isHidden());
}

TEST(FocusableVMViewFiles, EnumerationSkipsHiddenItemsAndSpecialFilesAndNamesFilesByTheirFolder) {
    QTemporaryDir directory;
    const fs::path root = directory.path().toStdString();
    for (const char* name : {"Docs/z.txt", "Docs/sub/deeper/y.txt", "Docs/.secret", "Docs/.git/config"}) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << name;
    }
    // Neither link may add an entry: following the first would list y.txt a second time under
    // "Docs/link-to-sub", and the second points to nothing.
    fs::create_symlink(root / "Docs/sub", root / "Docs/link-to-sub");
    fs::create_symlink(root / "nowhere", root / "Docs/dangling");
    // A FIFO would block the upload that opens it.
    ASSERT_EQ(::mkfifo((root / "Docs/pipe").c_str(), 0600), 0);

    // z.txt is passed both inside its folder and as a loose file. Both entries stay, "Docs/z.txt"
    // and "z.txt", so duplicates are not merged.
    const auto files = FocusableVMView::enumerateFiles({root / "Docs"}, {root / "Docs/z.txt"});
    EXPECT_EQ(files,
              (std::vector<FileWithRelativePath>{{root / "Docs/z.txt", "Docs/z.txt"},
                                                 {root / "Docs/sub/deeper/y.txt", "Docs/sub/deeper/y.txt"},
                                                 {root / "Docs/z.txt", "z.txt"}}));
}

}  // namespace
}  // namespace pelko::helper

namespace pelko::helper {
namespace {

TEST(FocusableVMViewFocus, TakesTheFocusUnlessPopoversAskedItNotTo) {
    // Owns the line edit, the view and the layout through Qt's parent relation, so leaving the
    // test destroys them all.
    QWidget window;
    auto* other = new QLineEdit(&window);
    auto* view = new FocusableVMView(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(other);
    layout->addWidget(view);
    window.show();
    // Qt gives the application focus only to a widget in the active window, so hasFocus() needs
    // this as well as show().
    window.activateWindow();
    // On entering its window the view takes the focus on the next turn of the main queue.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return view->hasFocus(); }));

    // The window becoming active again moves the focus back to the VM...
    other->setFocus();
    // Sent to the window and not to the view, which has to notice its window's activation by
    // itself. The same event object serves again below.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&window, &activate);
    EXPECT_TRUE(view->hasFocus());

    // ...unless a popover is up.
    view->setSuspendKeyboardCapture(true);
    other->setFocus();
    QCoreApplication::sendEvent(&window, &activate);
    EXPECT_TRUE(other->hasFocus());

    // A click takes it all the same.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // Suspension is still on at this point; it holds back only the automatic return of the focus.
    QCoreApplication::sendEvent(view, &press);
    EXPECT_TRUE(view->hasFocus());
}

}  // namespace
}  // namespace pelko::helper
