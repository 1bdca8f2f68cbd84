/*
 * Drives the create sheet through its real widgets: controls are found by object name, clicked or
 * typed into, and the main loop is run until the expected state shows. The fixture keeps settings,
 * cached images and new bundles in temporary folders and builds the stores that the sheet refers
 * to. Images are put in place with cache() first, because dependencies(), which open() calls, is
 * what imports the listed ones. Tests that use open() get a save panel stub answering from
 * m_answer, while those that need the actual file dialog go through VMSheetPresenter. The last
 * tests check that the presenter opens the create, edit and install sheets and reports their
 * closing.
 */
#include "app/library/CreateVMDemoView.h"
#include "app/library/LibraryTestSupport.h"
#include "app/library/VMSheetPresenter.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"
#include "app/shell/FocusedValues.h"
#include "app/shell/ShellTestSupport.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/RestoreImageFile.h"

#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <fstream>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;

// Stands in for the shell's window opening: it accepts any id and keeps the ids in call order, so
// a test can check which window was asked for without one appearing.
class RecordingScenes : public SceneOpener {
public:
    bool canOpenWindow(const QString&) const override { return true; }
    void openWindow(const QString& id) override { opened << id; }
    QStringList opened;
};

// Owns all that a sheet needs and the values its callbacks write to. Nothing is shown until a test
// calls open(), present() or the presenter, so each test can first choose its files, its HOME and
// its save panel answer.
class CreateVMDemoViewTest : public ::testing::Test {
protected:
    // The order matters: the storage directory is set before the defaults object is made, and the
    // feed and cache keys are written before the service is built from those defaults. A test
    // therefore starts from its own temporary settings.
    void SetUp() override {
        platform::UserDefaults::setStorageDirectory(m_home.filePath("config"));
        m_defaults = std::make_unique<platform::UserDefaults>("app_library_tests");
        // A loopback feed that is expected to fail. dependencies() waits for that failure, so the
        // restore-image list does not depend on a server outside the machine.
        m_defaults->setString(App2IPSWService::feedURLKey, "http://127.0.0.1:9/feed.plist");
        m_defaults->setString(App2IPSWService::cacheDirectoryKey, m_home.filePath("cache"));
        m_service = std::make_unique<App2IPSWService>(*m_defaults);
        std::filesystem::create_directories(m_home.filePath("cache").toStdString());
        m_vmStore = m_shell.makeStore();
    }
    // A file in the cache; `listed` ones are imported, so the restore-image list has their row.
    void cache(const QString& name, bool realImage = false, bool listed = false) {
        // Unlisted files go straight into the directory the service uses as its cache. Listed ones
        // start outside it and only reach the list when dependencies() imports them, so a listed
        // file added after that call has no effect on the store already built.
        const auto path = m_home.filePath((listed ? "import/" : "cache/") + name).toStdString();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Tests that carry a creation through to the framework ask for a real image file. For
        // titles and picker entries a text file with the right name is enough.
        if (realImage)
            platform::RestoreImageFile::write(path, {});
        else
            std::ofstream(path) << "not an image";
        if (listed)
            m_imports << QString::fromStdString(path);
    }
    // The sheet over a restore-image list whose feed is unreachable: only imported files have rows.
    CreateVMDemoView& open() {
        // dependencies() runs before the view is constructed, so the feed has failed and the
        // imports are done by the time the sheet first reads its list. The close callback only
        // counts; the view itself stays alive in m_view, and a test can still inspect it after a
        // close.
        m_view = std::make_unique<CreateVMDemoView>(dependencies(), [this] { ++m_closed; });
        m_view->show();
        return *m_view;
    }
    // Replaces m_restoreStore on each call, and the returned struct holds a reference to the new
    // one. Call it before a sheet exists, since a sheet built from an earlier result would refer
    // to a destroyed store.
    CreateVMDemoView::Dependencies dependencies() {
        m_restoreStore = std::make_unique<App2RestoreImageStore>(*m_service);
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in
        // functions returning void. A timeout is recorded as a failure and the setup carries on.
        EXPECT_TRUE(pelko::testing::runMainLoopUntil(
            [&] { return m_restoreStore->errorMessage().has_value(); }, 60s));
        if (!m_imports.isEmpty()) {
            bool imported = false;
            // Connected before importFiles() is called, so the finish signal is caught even if it
            // is emitted during that call.
            QObject::connect(m_restoreStore.get(), &App2RestoreImageStore::importFinished,
                             [&] { imported = true; });
            m_restoreStore->importFiles(m_imports);
            EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return imported; }, 60s));
        }
        // Only the three references are given here; the remaining members start from their
        // defaults, and the panels and root directory are then overwritten so that no real dialog
        // opens.
        CreateVMDemoView::Dependencies dependencies{*m_vmStore, *m_restoreStore, m_scenes};
        // Answers inside the call, so the suggestion and directory can be checked right after a
        // click on Create. m_answer is read when the panel is asked for, not when the stub is
        // made, so a test may set it after open(). While it is unset, the completion gets no path
        // and no bundle is made.
        dependencies.savePanel = [this](const QString& name, const auto& directory,
                                        SavePanelCompletion done) {
            m_suggested = name;
            m_initialDirectory = directory;
            done(m_answer);
        };
        dependencies.chooseFolder = [](QWidget*, const platform::OpenPanelOptions&,
                                       platform::OpenPanelCompletion done) { done(std::nullopt); };
        dependencies.rootDirectory = m_shell.folder().path();
        return dependencies;
    }
    // Has the presenter open the create sheet on the window and presses its Create button once it
    // is enabled; the save panel that shows, or null.
    static QFileDialog* openSavePanel(VMSheetPresenter& presenter, QWidget& window) {
        presenter.present(SheetPresenter::Sheet::create, &window, std::nullopt, [] {});
        // present() returns with the sheet open instead of blocking until it closes, which is why
        // the sheet can be looked up straight away as a child of the window.
        auto* sheet = window.findChild<QDialog*>("createVM.sheet");
        if (!sheet)
            return nullptr;
        auto* create = sheet->findChild<QPushButton*>("createVM.createButton");
        // Create may still be disabled when the sheet appears, and a click on a disabled button
        // does nothing, so the click waits for it.
        if (!pelko::testing::runMainLoopUntil([&] { return create->isEnabled(); }, 60s))
            return nullptr;
        QTest::mouseClick(create, Qt::LeftButton);
        QFileDialog* panel = nullptr;
        // The dialog is looked for among the application's top-level widgets, so it is found
        // whatever its parent is. The result of the wait is not checked here: on a timeout panel
        // is still null, and the callers assert on that.
        pelko::testing::runMainLoopUntil(
            [&] {
                for (auto* widget : QApplication::topLevelWidgets())
                    if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
                        panel = dialog;
                return panel != nullptr;
            },
            30s);
        return panel;
    }
    // These three helpers look inside m_view, so they work only after open(). Tests that use
    // present() or the presenter leave m_view null and search the sheet instead.
    QComboBox* picker() { return m_view->findChild<QComboBox*>("createVM.restorePicker"); }
    QPushButton* button(const char* name) { return m_view->findChild<QPushButton*>(name); }
    // setText() emits textChanged but not textEdited, so what the sheet does in response has to
    // hang on the former. The lookup is not checked: a wrong object name is a null dereference.
    void type(const char* field, const QString& text) { m_view->findChild<QLineEdit*>(field)->setText(text); }

    // Members are destroyed in reverse order of declaration, so m_view goes before the scenes and
    // stores its dependencies refer to, and the temporary home goes last. Keep m_view below them
    // when adding members.
    QTemporaryDir m_home;
    testing::ShellFixture m_shell;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    std::unique_ptr<App2IPSWService> m_service;
    std::unique_ptr<App2VMStore> m_vmStore;
    std::unique_ptr<App2RestoreImageStore> m_restoreStore;
    RecordingScenes m_scenes;
    std::unique_ptr<CreateVMDemoView> m_view;
    // What the stub save panel answers; unset means that no place was chosen.
    std::optional<std::filesystem::path> m_answer;
    QString m_suggested;
    std::optional<std::filesystem::path> m_initialDirectory;
    // Number of times the view asked to be closed. It stays 0 after a refusal and becomes 1 after
    // a successful creation.
    int m_closed = 0;
    QStringList m_imports;
};

// Calls `react` the moment the watched widget turns disabled, inside the call that disabled it.
class WhenDisabled : public QObject {
public:
    // The filter ends with this object, as Qt drops an event filter when it is destroyed. Declare
    // it after the locals that react captures by reference, so that it goes first.
    WhenDisabled(QWidget* widget, std::function<void()> react) : m_react(std::move(react)) {
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends EnabledChange in both directions, after the state has changed, so isEnabled()
        // tells which way it went. Without that test the reaction would run again when the button
        // is enabled after the creation.
        if (event->type() == QEvent::EnabledChange && !static_cast<QWidget*>(watched)->isEnabled())
            m_react();
        // The event is only observed; returning true would keep it from the widget.
        return false;
    }

private:
    std::function<void()> m_react;
};

// Covers titles, version and suggested name together. With a known version the suggestion is
// "macOS 15.2", without the build shown in the title; without one it is the title itself, "alpha".
TEST_F(CreateVMDemoViewTest, ListsCachedImagesUnderTheirRowNamesAndSuggestsTheVersion) {
    cache("zz.ipsw");
    cache("UniversalMac_15.2_24C101_Restore.ipsw", false, true);
    cache("alpha.ipsw", false, true);
    auto& view = open();
    ASSERT_EQ(view.restoreItems().size(), 3u);
    EXPECT_EQ(view.restoreItems()[0].title, "alpha");
    EXPECT_EQ(view.restoreItems()[2].title, "zz.ipsw");  // no row: the file name
    EXPECT_EQ(view.restoreItems()[1].title, "macOS 15.2 (24C101)");
    EXPECT_EQ(view.restoreItems()[1].version, "15.2");
    EXPECT_FALSE(view.restoreItems()[0].version);  // "Unknown" is no version
    // Three images, the divider, the manage entry.
    EXPECT_EQ(picker()->count(), 5);
    EXPECT_EQ(picker()->itemText(4), "Manage Restore Images…");
    EXPECT_EQ(view.selectedRestorePath(), view.restoreItems()[0].path);
    EXPECT_EQ(view.suggestedName(), "alpha");

    // Calling the signal directly does not move the combo box's current index as a user's pick
    // would. The check of currentText() further down therefore depends on the view setting the
    // index itself.
    picker()->activated(1);
    EXPECT_EQ(view.suggestedName(), "macOS 15.2");
    // m_answer is unset here, so this click only records what the panel was offered. No creation
    // starts and the sheet remains usable for the rest of the test.
    button("createVM.createButton")->click();
    EXPECT_EQ(m_suggested, "macOS 15.2");
    EXPECT_EQ(m_initialDirectory, m_shell.folder().path());

    // The manage entry opens the window and leaves the earlier choice.
    picker()->activated(4);
    // The window may be opened in a later turn of the loop than the activation, so the request is
    // waited for.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !m_scenes.opened.isEmpty(); }, 10s));
    EXPECT_EQ(m_scenes.opened, QStringList{"restoreImages"});
    EXPECT_EQ(picker()->currentText(), "macOS 15.2 (24C101)");
    EXPECT_EQ(view.selectedRestorePath(), view.restoreItems()[1].path);
}

TEST_F(CreateVMDemoViewTest, AnEmptyCacheOffersOnlyTheManageEntryAndCreateIsDisabled) {
    open();
    // With no images there is no divider either, so the single entry is the manage one. Index -1
    // keeps it from looking like a chosen image.
    EXPECT_EQ(picker()->count(), 1);
    EXPECT_EQ(picker()->currentIndex(), -1);
    EXPECT_FALSE(button("createVM.createButton")->isEnabled());
}

TEST_F(CreateVMDemoViewTest, ARefusalReachesTheAlertAndKeepsTheSheet) {
    cache("UniversalMac_15.1_24B83_Restore.ipsw", true);
    open();
    // 10 is under the 20 GiB minimum, so the creation is refused although the image is real and a
    // place was chosen.
    type("createVM.diskField", "10");
    m_answer = m_shell.folder().path() / "Small";
    // The refusal may come back within the same turn of the loop that starts creating, so the start
    // is seen the moment Cancel turns disabled.
    bool started = false;
    WhenDisabled whenCreating(button("createVM.cancelButton"), [&] { started = m_view->isCreating(); });
    button("createVM.createButton")->click();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return started; }, 10s));
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return (alert = m_view->findChild<QMessageBox*>("createVM.errorAlert")) != nullptr; }, 60s));
    EXPECT_TRUE(
        testing::showsTitleAndMessage(alert, "Unable to Create VM", "Disk size must be at least 20 GiB."));
    // After the refusal the sheet has not asked to close, Cancel works again and the typed size is
    // still there to be corrected.
    EXPECT_EQ(m_closed, 0);
    EXPECT_TRUE(button("createVM.cancelButton")->isEnabled());
    EXPECT_EQ(m_view->findChild<QLineEdit*>("createVM.diskField")->text(), "10");
}

// Escape and the window's close control wait while the VM is being created, as Cancel does.
TEST_F(CreateVMDemoViewTest, TheSheetStaysOpenWhileCreating) {
    cache("UniversalMac_15.1_24B83_Restore.ipsw", true);
    QWidget window;
    window.show();
    int closed = 0;
    CreateVMDemoView::present(dependencies(), &window, [&] { ++closed; });
    auto* sheet = window.findChild<QDialog*>("createVM.sheet");
    ASSERT_NE(sheet, nullptr);
    auto* view = sheet->findChild<CreateVMDemoView*>();
    // The 10 GiB size makes the creation end in a refusal, so the sheet is still there afterwards
    // and the same reject() can be tried both during and after it.
    view->findChild<QLineEdit*>("createVM.diskField")->setText("10");
    m_answer = m_shell.folder().path() / "Small";
    // Creation starts by disabling Cancel; the refusal can only come back after that call.
    bool started = false;
    bool stayedOpen = false;
    WhenDisabled whenCreating(view->findChild<QPushButton*>("createVM.cancelButton"), [&] {
        started = view->isCreating();
        // Tried from inside the call that disables Cancel, when the creation is certain to be
        // under way. reject() is what Escape calls on a QDialog; here it must neither hide the
        // sheet nor run the closed callback.
        sheet->reject();
        stayedOpen = sheet->isVisible() && closed == 0;
    });
    view->findChild<QPushButton*>("createVM.createButton")->click();
    // Both halves are needed: isCreating() is also false before the creation starts, so without
    // started the wait could end too early.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return started && !view->isCreating(); }, 60s));
    EXPECT_TRUE(stayedOpen);
    // The same call now closes the sheet, and the callback has run exactly once, which also shows
    // that the earlier attempt was not queued for later.
    sheet->reject();
    EXPECT_EQ(closed, 1);
}

TEST_F(CreateVMDemoViewTest, ACreatedBundleIsListedAndTheSheetCloses) {
    cache("UniversalMac_15.1_24B83_Restore.ipsw", true);
    open();
    // The typed forms are part of the test: a leading plus is accepted as a number, and the empty
    // disk field gives the default of 256 GiB, checked at the end against the disk file.
    type("createVM.cpuField", "+2");
    type("createVM.diskField", "");
    m_answer = m_shell.folder().path() / "Work 15.1";  // ".1" is not the bundle's extension
    // The creation prints the lines the terminal tool prints for it, on standard output.
    ::testing::internal::CaptureStdout();
    button("createVM.createButton")->click();
    const bool closed = pelko::testing::runMainLoopUntil([&] { return m_closed == 1; }, 60s);
    // The capture is ended before the assertion on closed. A failed ASSERT leaves the test at
    // once, and GoogleTest allows one capture of standard output at a time, so one left open would
    // break the next.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(closed);
    // The text after the last dot is replaced, so "Work 15.1" becomes "Work 15.PelkoVM" and the VM
    // is named "Work 15".
    const auto bundle = m_shell.folder().path() / "Work 15.PelkoVM";
    EXPECT_NE(printed.find("Initialized macOS VM 'Work 15' at " + bundle.string() + ".\nRestore image: "),
              std::string::npos)
        << printed;
    // The sheet closes at once; the new bundle is listed once it is read.
    testing::waitForReads(*m_vmStore);
    ASSERT_EQ(m_vmStore->vms().size(), 1u);
    EXPECT_EQ(m_vmStore->vms().front().bundlePath, QString::fromStdString(bundle.string()));
    EXPECT_FALSE(m_vmStore->vms().front().installed);
    // 256 GiB is 256 * 2^30 = 274,877,906,944 bytes. The ull suffix is needed because that shift
    // overflows a 32-bit int. file_size() gives the logical size, not the space the file takes on
    // disk.
    EXPECT_EQ(std::filesystem::file_size(bundle / "disk.img"), 256ull << 30);
}

TEST_F(CreateVMDemoViewTest, TheDiskNoteNamesTheSizeTheVMWillGet) {
    // typed goes into the disk field and figure is the number the note must then show; what only
    // labels a failure. "+40" must read as 40, so the note shows the parsed number and not the raw
    // text.
    struct Case {
        const char* what;
        QString typed;
        QString figure;
    } cases[] = {
        {"a figure", "64", "64"},
        {"an empty field means the default", "", "256"},
        {"text that is no figure means the default", "lots", "256"},
        {"a leading plus", "+40", "40"},
    };
    open();
    // The label is looked up once and its text read again after each change, so the note has to be
    // updated within setText(), with no turn of the main loop in between.
    auto* note = m_view->findChild<QLabel*>("createVM.sparseNote");
    ASSERT_NE(note, nullptr);
    for (const auto& c : cases) {
        type("createVM.diskField", c.typed);
        EXPECT_TRUE(note->text().contains("the full " + c.figure + " GiB logical size"))
            << c.what << ": " << note->text().toStdString();
    }
}

// A first VM in a home that has no library folder yet: the save panel opens in "~/VMs", made for
// it, so a plain Return puts the bundle there and not in the folder the application started from.
TEST_F(CreateVMDemoViewTest, TheSavePanelOpensInTheLibraryFolderMadeForIt) {
    cache("UniversalMac_15.1_24B83_Restore.ipsw", true);
    QTemporaryDir freshHome;
    const pelko::testing::ScopedEnvironment home("HOME", freshHome.path().toStdString());
    const QString library = freshHome.filePath("VMs");
    // Guards the premise: if the folder were already there, its existence later would prove
    // nothing.
    ASSERT_FALSE(QFileInfo::exists(library));
    // Built directly, without dependencies(), as nothing has to be imported. The image is still
    // found because the cache directory comes from the fixture's settings and not from the
    // replaced HOME.
    m_restoreStore = std::make_unique<App2RestoreImageStore>(*m_service);
    VMSheetPresenter presenter(*m_vmStore, *m_restoreStore, m_scenes);
    QWidget window;
    window.show();
    QFileDialog* panel = openSavePanel(presenter, window);
    ASSERT_NE(panel, nullptr);
    auto* sheet = window.findChild<QDialog*>("createVM.sheet");
    EXPECT_EQ(panel->windowTitle(), "Create Virtual Machine");
    EXPECT_TRUE(QFileInfo(library).isDir());
    EXPECT_EQ(panel->directory().absolutePath(), library);
    ASSERT_FALSE(panel->selectedFiles().isEmpty());
    // The preselected file joins the new library folder, the sheet's own suggestion and the bundle
    // extension, which is what a plain Return would accept.
    EXPECT_EQ(panel->selectedFiles().first(),
              library + "/" + sheet->findChild<CreateVMDemoView*>()->suggestedName() + ".PelkoVM");
    // The panel is dismissed before the sheet that asked for it, and both before the local window
    // and presenter are destroyed.
    panel->reject();
    sheet->findChild<QPushButton*>("createVM.cancelButton")->click();
}

// An existing bundle of the suggested name in the library folder: chosen with the keyboard, by
// Return in the name field or on its row in the list, it is an item to replace, never a folder to
// enter. Yes hands it to the framework, whose refusal is the create sheet's alert; No leaves the
// panel open. No VM is ever made inside the bundle.
struct ExistingBundleRow {
    // Becomes the last part of the test's name, so it must be unique and hold only characters
    // GoogleTest accepts there, such as letters and digits.
    const char* name;
    bool returnOnTheRow;
    // The key pressed in the replace question: Y for yes, N for no. It also selects which outcome
    // the test checks.
    Qt::Key answer;
};

class CreateVMExistingBundleTest : public CreateVMDemoViewTest,
                                   public ::testing::WithParamInterface<ExistingBundleRow> {};

TEST_P(CreateVMExistingBundleTest, IsAnItemToReplaceNotAFolderToEnter) {
    const ExistingBundleRow& row = GetParam();
    // Listed as well as real, so that the image gets a row with a version and the sheet suggests
    // "macOS 15.1". That has to match the name of the bundle made below, or the panel would have
    // nothing to replace.
    cache("UniversalMac_15.1_24B83_Restore.ipsw", true, true);
    QTemporaryDir freshHome;
    const pelko::testing::ScopedEnvironment home("HOME", freshHome.path().toStdString());
    const std::filesystem::path library = freshHome.filePath("VMs").toStdString();
    const std::filesystem::path bundle = library / "macOS 15.1.PelkoVM";
    std::filesystem::create_directories(bundle);
    // Gives the bundle one known file, so the listing at the end shows both that the old content
    // is still there and that nothing was added.
    std::ofstream(bundle / "config.json") << "{}";
    // Called for its effect on m_restoreStore, which it builds and fills with the import. The
    // returned stubs are dropped, because this test needs the real save panel.
    dependencies();
    VMSheetPresenter presenter(*m_vmStore, *m_restoreStore, m_scenes);
    QWidget window;
    window.show();
    QFileDialog* panel = openSavePanel(presenter, window);
    ASSERT_NE(panel, nullptr);
    auto* sheet = window.findChild<QDialog*>("createVM.sheet");
    auto* nameField = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(nameField, nullptr);
    EXPECT_EQ(nameField->text(), "macOS 15.1.PelkoVM");
    EXPECT_EQ(panel->directory().absolutePath().toStdString(), library.string());
    // Qt's dialog would say "Open" for the folder.
    auto* acceptButton = panel->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Save);
    ASSERT_NE(acceptButton, nullptr);
    EXPECT_EQ(acceptButton->text(), "Create");

    if (row.returnOnTheRow) {
        QAbstractItemView* list = nullptr;
        // Qt's file dialog holds both a list and a tree view and shows one at a time, so the
        // visible one is the one a user would be typing in.
        for (auto* view : panel->findChildren<QAbstractItemView*>())
            if (view->isVisible() && (view->objectName() == "listView" || view->objectName() == "treeView"))
                list = view;
        ASSERT_NE(list, nullptr);
        const QString bundleName = QString::fromStdString(bundle.filename().string());
        ASSERT_TRUE(pelko::testing::runMainLoopUntil(
            [&] {
                // The dialog fills its list in the background, so the row may not be there at
                // first. Home is pressed again on each pass until the current row is the bundle,
                // the one entry in the library folder.
                QTest::keyClick(list, Qt::Key_Home);
                return list->currentIndex().data().toString() == bundleName;
            },
            30s));
        // Checked again with the bundle's row current, since selecting a folder is when the
        // button's text could change.
        EXPECT_EQ(acceptButton->text(), "Create");
        QTest::keyClick(list, Qt::Key_Return);
    } else {
        QTest::keyClick(nameField, Qt::Key_Return);
    }
    QMessageBox* question = nullptr;
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return (question = panel->findChild<QMessageBox*>("savePanel.replaceQuestion")) != nullptr; },
        30s));
    EXPECT_TRUE(question->isVisible());
    // One Return must raise one question; a second box would mean that the key was handled twice.
    EXPECT_EQ(panel->findChildren<QMessageBox*>("savePanel.replaceQuestion").size(), 1);
    EXPECT_EQ(question->text(), "macOS 15.1.PelkoVM already exists.\nDo you want to replace it?");
    EXPECT_EQ(panel->directory().absolutePath().toStdString(), library.string()) << "the bundle was entered";
    QTest::keyClick(question, row.answer);

    // After Yes the path reaches the framework, which refuses an existing bundle, so the alert
    // appears on the create sheet. After No nothing is passed on, so there must be no alert.
    if (row.answer == Qt::Key_Y) {
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(pelko::testing::runMainLoopUntil(
            [&] { return (alert = sheet->findChild<QMessageBox*>("createVM.errorAlert")) != nullptr; }, 60s));
        EXPECT_TRUE(testing::showsTitleAndMessage(
            alert, "Unable to Create VM",
            QString::fromStdString("Bundle " + bundle.string() + " already exists.")));
    } else {
        // The wait is for the box to be gone from the panel's children, not just hidden. Only then
        // is the panel checked to be still open.
        ASSERT_TRUE(pelko::testing::runMainLoopUntil(
            [&] { return panel->findChild<QMessageBox*>("savePanel.replaceQuestion") == nullptr; }, 30s));
        EXPECT_TRUE(panel->isVisible());
        EXPECT_EQ(sheet->findChild<QMessageBox*>("createVM.errorAlert"), nullptr);
        panel->reject();
    }
    std::vector<std::string> inBundle;
    for (const auto& entry : std::filesystem::directory_iterator(bundle))
        inBundle.push_back(entry.path().filename().string());
    // Holds for both answers: even Yes leaves the old bundle as it was.
    EXPECT_EQ(inBundle, std::vector<std::string>{"config.json"});
}

INSTANTIATE_TEST_SUITE_P(Rows, CreateVMExistingBundleTest,
                         ::testing::Values(ExistingBundleRow{"ReturnInTheNameFieldThenYes", false, Qt::Key_Y},
                                           ExistingBundleRow{"ReturnOnItsRowThenYes", true, Qt::Key_Y},
                                           ExistingBundleRow{"ReturnInTheNameFieldThenNo", false, Qt::Key_N}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CreateVMDemoViewTest, ThePresenterOpensTheCreateSheetOnTheWindow) {
    m_restoreStore = std::make_unique<App2RestoreImageStore>(*m_service);
    VMSheetPresenter presenter(*m_vmStore, *m_restoreStore, m_scenes);
    QWidget window;
    window.show();
    int closed = 0;
    // The create sheet concerns no existing VM, so nullopt is passed where the edit and install
    // sheets get one.
    presenter.present(SheetPresenter::Sheet::create, &window, std::nullopt, [&] { ++closed; });
    auto* sheet = window.findChild<QDialog*>("createVM.sheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    sheet->findChild<QPushButton*>("createVM.cancelButton")->click();
    EXPECT_EQ(closed, 1);
}

TEST_F(CreateVMDemoViewTest, ThePresenterOpensTheEditSheetForTheVM) {
    m_restoreStore = std::make_unique<App2RestoreImageStore>(*m_service);
    m_vmStore->addBundles({testing::text(m_shell.folder().makeBundle("Desk.PelkoVM"))});
    // The bundle is read in the background, so vms() may be empty until this returns, and front()
    // on an empty list is undefined.
    testing::waitForReads(*m_vmStore);
    VMSheetPresenter presenter(*m_vmStore, *m_restoreStore, m_scenes);
    QWidget window;
    window.show();
    int closed = 0;
    presenter.present(SheetPresenter::Sheet::edit, &window, m_vmStore->vms().front(), [&] { ++closed; });
    auto* sheet = window.findChild<QDialog*>("editVM.sheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->findChild<QLabel*>("editVM.title")->text(), "Edit \"Desk\"");
    // Save is not expected to be enabled as soon as the sheet opens, so it is waited for before
    // Cancel is pressed.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return sheet->findChild<QPushButton*>("editVM.saveButton")->isEnabled(); }, 60s));
    sheet->findChild<QPushButton*>("editVM.cancelButton")->click();
    EXPECT_EQ(closed, 1);
}

TEST_F(CreateVMDemoViewTest, ThePresenterOpensTheInstallSheetForTheVM) {
    m_restoreStore = std::make_unique<App2RestoreImageStore>(*m_service);
    auto config = kit::testing::sampleConfig();
    // Makes the sample bundle one that still needs macOS, the state the install sheet is for.
    config.installed = false;
    const auto bundle = m_shell.folder().makeBundle("Bare.PelkoVM", config);
    m_vmStore->addBundles({testing::text(bundle)});
    testing::waitForReads(*m_vmStore);
    VMSheetPresenter presenter(*m_vmStore, *m_restoreStore, m_scenes);
    QWidget window;
    window.show();
    int closed = 0;
    presenter.present(SheetPresenter::Sheet::install, &window, m_vmStore->vms().front(), [&] { ++closed; });
    auto* sheet = window.findChild<QDialog*>("installVM.sheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->findChild<QLabel*>("installVM.subtitle")->text(), "Installing macOS onto \"Bare\"");
    // The bundle has no disk: the install ends at once, and the sheet closes as a failure leaves it.
    EXPECT_TRUE(
        pelko::testing::runMainLoopUntil([&] { return !m_vmStore->isInstalling(testing::text(bundle)); }));
    // isVisibleTo() asks whether the label would show whenever the sheet does, so the check is
    // about the label's own state and not the window's.
    EXPECT_TRUE(sheet->findChild<QLabel*>("installVM.error")->isVisibleTo(sheet));
    // A failed install leaves the sheet open with its error, and it takes this click to close it
    // and run the callback.
    sheet->findChild<QPushButton*>("installVM.cancelButton")->click();
    EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace pelko::app
