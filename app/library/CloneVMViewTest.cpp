/*
 * Drives the clone sheet through its child widgets, found by object name, and checks what the user
 * sees as well as what reaches the store and the disk. Tests that need a real clone run on a
 * mounted copy-on-write volume with a store of their own, and skip where none can be mounted; the
 * refusal test runs only where the temporary folder cannot clone. A held volume check freezes the
 * sheet in its checking state. Since checks and clones finish on workers, results are awaited by
 * running the main loop.
 */
#include "app/library/CloneVMView.h"

#include "app/library/LibraryTestSupport.h"
#include "app/library/VMSheetPresenter.h"
#include "app/shell/FocusedValues.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "platform/files/FileCopier.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// m_library is declared before m_view and so destroyed after it, which keeps the fixture's store
// alive for as long as the sheet refers to it. A test that brings its own store has to drop m_view
// itself before that store goes.
class CloneVMViewTest : public ::testing::Test {
protected:
    // A machine bundle "<name>.PelkoVM" in `folder`, listed by `store`.
    static App2VM addVM(App2VMStore& store, const fs::path& folder, const std::string& name,
                        bool installed = true) {
        auto config = kit::testing::sampleConfig();
        config.installed = installed;
        const auto bundle = kit::testing::makeMachineBundle(folder, name + ".PelkoVM", config);
        store.addBundles({testing::text(bundle)});
        // The bundle is read in the background, so the lookup below waits for that; it
        // dereferences its result and needs the VM to be listed by then.
        testing::waitForReads(store);
        return *store.vm(standardizedBundlePath(testing::text(bundle)));
    }
    CloneVMView& open(const App2VM& vm, App2VMStore& store) {
        // A second call replaces the earlier sheet together with its child widgets, alerts
        // included. m_closed is not reset, so it counts closings over the whole test.
        m_view = std::make_unique<CloneVMView>(vm, store, [this] { ++m_closed; });
        m_view->show();
        return *m_view;
    }
    QLineEdit* field() { return m_view->findChild<QLineEdit*>("cloneVM.nameField"); }
    QPushButton* cloneButton() { return m_view->findChild<QPushButton*>("cloneVM.confirmButton"); }
    QPushButton* cancelButton() { return m_view->findChild<QPushButton*>("cloneVM.cancelButton"); }
    static void press(QPushButton* button) {
        QTest::mousePress(button, Qt::LeftButton);
        QTest::mouseRelease(button, Qt::LeftButton);
    }
    QString note() { return m_view->findChild<QLabel*>("cloneVM.note")->text(); }
    bool waitForNote() {
        // The sheet opens with the checking note, so either of the two final notes means that the
        // worker's answer has arrived. Tests that go on to clone need this wait, as confirming is
        // refused before it.
        return pelko::testing::runMainLoopUntil(
            [&] {
                return note() == CloneVMView::copyOnWriteNote || note() == CloneVMView::noCopyOnWriteNote;
            },
            30s);
    }
    QMessageBox* waitForAlert() {
        QMessageBox* alert = nullptr;
        // The loop's own result is dropped: on a timeout alert is still null, and the caller
        // asserts on that. The search is limited to the current sheet's children, so an alert of
        // an earlier sheet is not found.
        pelko::testing::runMainLoopUntil(
            [&] { return (alert = m_view->findChild<QMessageBox*>("cloneVM.errorAlert")) != nullptr; }, 60s);
        return alert;
    }
    QStringList names(const App2VMStore& store) {
        QStringList result;
        for (const auto& vm : store.vms())
            result << vm.name;
        return result;
    }

    testing::LibraryFixture m_library;
    std::unique_ptr<CloneVMView> m_view;
    int m_closed = 0;
};

TEST_F(CloneVMViewTest, SuggestsTheCopysNameUnderATitleNamingTheVM) {
    const App2VM vm = addVM(m_library.store(), m_library.shell().folder().path(), "macOS Sonoma");
    open(vm, m_library.store());
    EXPECT_EQ(m_view->findChild<QLabel*>("cloneVM.title")->text(), "Clone \"macOS Sonoma\"");
    EXPECT_EQ(field()->text(), "macOS Sonoma Clone");
    EXPECT_EQ(field()->placeholderText(), "Clone name");
    EXPECT_EQ(cloneButton()->text(), "Clone");
}

// A volume check that answers only when the test says so, standing for a slow file system.
class HeldVolumeCheck {
public:
    // A worker still waiting is let go, so that it never outlives the test blocked.
    ~HeldVolumeCheck() { answer(false); }
    CloneVMView::VolumeCheck check() const {
        // The worker's function shares the state and does not refer to this object, so it can
        // still finish after the object is destroyed.
        return [state = m_state](const fs::path&) {
            std::unique_lock lock(state->mutex);
            state->asked = true;
            state->changed.notify_all();
            // The predicate is tested before sleeping, so an answer given before the worker gets
            // here is not missed, and a spurious wake-up goes back to waiting.
            state->changed.wait(lock, [&] { return state->answer.has_value(); });
            return *state->answer;
        };
    }
    bool wasAsked() const {
        const std::lock_guard lock(m_state->mutex);
        return m_state->asked;
    }
    void answer(bool clones) {
        const std::lock_guard lock(m_state->mutex);
        // The first answer stands. After answer(true) the destructor's answer(false) changes
        // nothing and only wakes whoever still waits.
        if (!m_state->answer)
            m_state->answer = clones;
        m_state->changed.notify_all();
    }

private:
    // The mutex guards both asked and answer, which the test and the worker reach from different
    // threads.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false;
        std::optional<bool> answer;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// An early click or Return would start a clone that can only fail: Clone waits for the volume's
// answer, and once that is good, both start the clone.
TEST_F(CloneVMViewTest, CloneIsOffUntilTheVolumeAnswersThatItSharesBlocks) {
    const fs::path folder = m_library.shell().folder().path();
    const App2VM vm = addVM(m_library.store(), folder, "Dev");
    HeldVolumeCheck volume;
    QWidget window;
    window.show();
    QPointer<CloneVMView> view;
    // Presented through the base, because CloneVMView::present has no parameter for a volume
    // check. The builder's assignment both fills the guarded pointer and returns the new view.
    VMNameSheet::present(
        [&](std::function<void()> close) {
            return view = new CloneVMView(vm, m_library.store(), std::move(close), nullptr, volume.check());
        },
        "Clone VM", &window, [this] { ++m_closed; });
    ASSERT_NE(view, nullptr);
    // Once asked, the worker is blocked inside the check, so everything up to volume.answer(true)
    // is certain to see the checking state and not a lucky early moment.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return volume.wasAsked(); }, 30s));
    auto* note = view->findChild<QLabel*>("cloneVM.note");
    auto* button = view->findChild<QPushButton*>("cloneVM.confirmButton");
    auto* name = view->findChild<QLineEdit*>("cloneVM.nameField");
    EXPECT_EQ(note->text(), CloneVMView::checkingNote);
    EXPECT_FALSE(button->isEnabled());

    // Tries the three ways in: a click, Return in the name field, and the direct call that
    // bypasses the button. Pending events are then processed, so that a clone started by mistake
    // has a chance to show before the checks that nothing happened.
    press(button);
    name->setFocus();
    QTest::keyClick(name, Qt::Key_Return);
    view->performClone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->isWorking());
    EXPECT_EQ(view->findChild<QMessageBox*>("cloneVM.errorAlert"), nullptr);
    EXPECT_EQ(names(m_library.store()), QStringList({"Dev"}));
    EXPECT_FALSE(fs::exists(folder / "Dev Clone.PelkoVM"));

    volume.answer(true);
    ASSERT_TRUE(
        pelko::testing::runMainLoopUntil([&] { return note->text() == CloneVMView::copyOnWriteNote; }, 30s));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(view->isWorking());
    EXPECT_EQ(m_closed, 0);

    // Now Return presses Clone: the clone starts, and ends closed or with its own failure.
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(view->isWorking());
    // Both endings count because the held check said yes without looking at the real volume, where
    // the clone may well fail. The view is tested first, since a closed sheet may already be
    // deleted.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return m_closed == 1 || (view && view->findChild<QMessageBox*>("cloneVM.errorAlert")); }, 60s));
}

// Where the volume cannot share blocks the sheet refuses first, so the operation's own refusals
// are met on a volume that can.
TEST_F(CloneVMViewTest, RefusalsKeepTheSheetAndTheTypedName) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    if (!volume.isMounted())
        GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
    // The fixture's store is not used here; this one is made for the mounted volume and has to be
    // gone before the volume is.
    auto owned = std::make_unique<App2VMStore>(m_library.shell().defaults(), m_library.shell().registry(),
                                               QStringList(), volume.root());
    App2VMStore& store = *owned;
    const fs::path folder = volume.root();
    const App2VM dev = addVM(store, folder, "Dev");
    addVM(store, folder, "Taken");
    const App2VM fresh = addVM(store, folder, "Fresh", false);
    // The first case is refused for the VM's state, the second for the name: " Taken " collides
    // with "Taken" after trimming, while the field must keep the spaces as typed.
    struct Case {
        App2VM vm;
        QString typed;
        QString message;
    } cases[] = {
        {fresh, "Copy", "VM 'Fresh' is not installed. Only installed VMs can be cloned."},
        {dev, " Taken ", "A VM named 'Taken' already exists at that location."},
    };
    for (const auto& c : cases) {
        // Each case gets a new sheet, so its volume check starts over and has to be awaited before
        // confirming.
        open(c.vm, store);
        ASSERT_TRUE(waitForNote());
        field()->setText(c.typed);
        m_view->performClone();
        QMessageBox* alert = waitForAlert();
        ASSERT_NE(alert, nullptr) << c.typed.toStdString();
        EXPECT_TRUE(testing::showsTitleAndMessage(alert, "Unable to Clone", c.message));
        EXPECT_EQ(field()->text(), c.typed);
        EXPECT_TRUE(cloneButton()->isEnabled());
        EXPECT_EQ(m_closed, 0);
    }
    // The VMs were added as Dev, Taken, Fresh and are listed by name; a fourth entry would mean
    // that a refused clone was listed after all.
    EXPECT_EQ(names(store), QStringList({"Dev", "Fresh", "Taken"}));
    // The order matters: the sheet refers to the store, and m_view would outlive this function's
    // locals. The volume, declared first, is released last.
    m_view.reset();
    owned.reset();
}

// A clone made without what the source's disk cannot hold (a FIFO its guest left in the working
// copy) is listed, and the sheet says what it lacks in the stop's own sentence, then closes once
// that is read.
TEST_F(CloneVMViewTest, SaysWhatTheCloneLacksListsItAndClosesOnceThatIsRead) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    if (!volume.isMounted())
        GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
    auto owned = std::make_unique<App2VMStore>(m_library.shell().defaults(), m_library.shell().registry(),
                                               QStringList(), volume.root());
    App2VMStore& store = *owned;
    const App2VM dev = addVM(store, volume.root(), "Dev");
    // The FIFO has to be in the working copy before the clone starts, as it is what the clone will
    // be said to lack.
    ASSERT_EQ(::mkfifo((kit::testing::keptWorkingCopy(volume.root() / "Dev.PelkoVM") / "pipe").c_str(), 0600),
              0);
    open(dev, store);
    ASSERT_TRUE(waitForNote());
    field()->setText("Copy");
    press(cloneButton());

    QMessageBox* alert = nullptr;
    // Waiting for the alert to exist is not enough: it must also be visible, as a button in it is
    // pressed further down.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] {
            alert = m_view->findChild<QMessageBox*>("cloneVM.leftOutAlert");
            return alert && alert->isVisible();
        },
        60s));
    // The sentence is read from the source VM's disk, not the clone's, and compared word for word
    // with the alert. No sentence at all would mean that the disk took the FIFO, and the test
    // would prove nothing.
    const auto sentence = platform::guestDiskUnstoredSentence(volume.root() / "Dev.PelkoVM/disk.img");
    ASSERT_TRUE(sentence) << "the disk stored a FIFO";
    EXPECT_TRUE(testing::showsTitleAndMessage(alert, "Clone Lacks Some of the Guest's Files",
                                              QString::fromStdString(*sentence)));
    // The clone has to be listed while the alert is still open, so listing does not depend on the
    // user's reading it. "Copy" sorts before "Dev".
    EXPECT_TRUE(pelko::testing::runMainLoopUntil(
        [&] {
            return names(store) == QStringList({"Copy", "Dev"});
        },
        30s));
    EXPECT_EQ(m_view->findChild<QMessageBox*>("cloneVM.errorAlert"), nullptr);
    EXPECT_EQ(m_closed, 0);

    // value(0) gives null rather than failing when the alert has no buttons.
    press(qobject_cast<QPushButton*>(alert->buttons().value(0)));
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return m_closed == 1; }, 30s));
    m_view.reset();
    owned.reset();
}

TEST_F(CloneVMViewTest, WhereTheVolumeCannotCloneTheNoteSaysSoAndOnlyCancelIsOffered) {
    const fs::path folder = m_library.shell().folder().path();
    // The opposite condition to the copy-on-write tests: this one needs a folder whose files
    // cannot share blocks.
    if (platform::canCloneFiles(folder))
        GTEST_SKIP() << "the temporary folder's file system clones";
    const App2VM vm = addVM(m_library.store(), folder, "Dev");
    open(vm, m_library.store());
    ASSERT_TRUE(waitForNote());
    EXPECT_EQ(note(), CloneVMView::noCopyOnWriteNote);
    EXPECT_FALSE(cloneButton()->isEnabled());
    EXPECT_TRUE(cancelButton()->isEnabled());
    // Another name changes nothing: the volume is what refuses.
    field()->setText("Other");
    EXPECT_FALSE(cloneButton()->isEnabled());

    // The click meets a disabled button; the direct call goes past the button and has to be turned
    // away by the sheet's own refusal.
    press(cloneButton());
    m_view->performClone();
    EXPECT_FALSE(m_view->isWorking());
    EXPECT_EQ(m_view->findChild<QMessageBox*>("cloneVM.errorAlert"), nullptr);
    EXPECT_FALSE(fs::exists(folder / "Other.PelkoVM"));
    EXPECT_EQ(m_closed, 0);

    // Cancel closes within the click itself, so the count is checked without running the main
    // loop.
    press(cancelButton());
    EXPECT_EQ(m_closed, 1);
}

TEST_F(CloneVMViewTest, OnACopyOnWriteVolumeTheCloneIsListedInNameOrderAndTheSheetCloses) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    if (!volume.isMounted())
        GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
    auto store = std::make_unique<App2VMStore>(m_library.shell().defaults(), m_library.shell().registry(),
                                               QStringList(), volume.root());
    const App2VM vm = addVM(*store, volume.root(), "macOS Sonoma");
    addVM(*store, volume.root(), "Zeta");
    open(vm, *store);
    ASSERT_TRUE(waitForNote());
    EXPECT_EQ(note(), CloneVMView::copyOnWriteNote);
    // The surrounding spaces and the tab are trimmed, so the bundle is "Alpha.PelkoVM" and the
    // listed name "Alpha".
    field()->setText("  Alpha\t ");
    press(cloneButton());
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return m_closed == 1; }, 60s));
    // Listing is awaited apart from closing, as the new bundle may still be being read when the
    // sheet closes.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return store->vms().size() == 3; }, 10s));
    // The order ignores case: by character codes "Zeta" would come before "macOS Sonoma".
    EXPECT_EQ(names(*store), QStringList({"Alpha", "macOS Sonoma", "Zeta"}));
    // A full copy would pass every check above; only shared extents show that the disk's blocks
    // were really cloned.
    EXPECT_TRUE(kit::testing::sharesExtents(volume.root() / "Alpha.PelkoVM" / "disk.img"));
    m_view.reset();
    store.reset();
}

TEST_F(CloneVMViewTest, ThePresenterOpensTheCloneAndSnapshotSheetsForTheVM) {
    const App2VM vm = addVM(m_library.store(), m_library.shell().folder().path(), "Dev");
    testing::SheetPresenterFixture sheets(m_library);
    VMSheetPresenter& presenter = sheets.presenter();
    QWidget window;
    window.show();
    struct Case {
        SheetPresenter::Sheet sheet;
        const char* name;
        QString title;
    } cases[] = {
        {SheetPresenter::Sheet::clone, "cloneVM", "Clone \"Dev\""},
        {SheetPresenter::Sheet::createSnapshot, "createSnapshot", "Create a snapshot of \"Dev\""},
    };
    for (const auto& c : cases) {
        // Counted per case, so a callback that fired twice or went to the other sheet would show.
        int closed = 0;
        presenter.present(c.sheet, &window, vm, [&] { ++closed; });
        auto* content = window.findChild<QWidget*>(c.name);
        ASSERT_NE(content, nullptr) << c.name;
        EXPECT_EQ(content->window()->objectName(), QString(c.name) + ".sheet");
        EXPECT_EQ(content->window()->windowModality(), Qt::WindowModal);
        EXPECT_EQ(content->findChild<QLabel*>(QString(c.name) + ".title")->text(), c.title);
        // The clone sheet's note arrives after it opened and may be longer: it is never cut off.
        auto* note = content->findChild<QLabel*>(QString(c.name) + ".note");
        // The snapshot sheet's note does not start with "Checking", so for it only the height
        // counts. For the clone sheet either final note will do, which lets the test run on any
        // volume. The height is awaited too, since the layout follows the new text later.
        ASSERT_TRUE(pelko::testing::runMainLoopUntil(
            [&] {
                return !note->text().startsWith("Checking") &&
                       note->height() >= note->heightForWidth(note->width());
            },
            30s))
            << note->height() << " < " << note->heightForWidth(note->width());
        content->findChild<QPushButton*>(QString(c.name) + ".cancelButton")->click();
        EXPECT_EQ(closed, 1) << c.name;
        EXPECT_FALSE(content->isVisible()) << c.name;
    }
}

}  // namespace
}  // namespace pelko::app
