// A person's whole road through the library window, with the real helper and the simulated guest:
// a restore image in the cache, Create, Install, Edit, Start, a forward that answers, Shut Down,
// Snapshot and Clone, each through the window's own buttons, menus, sheets and file dialogs.
#include "app/library/VMListDemoView.h"

#include "app/library/CloneVMView.h"
#include "app/library/VMContextMenu.h"
#include "app/library/VMRowView.h"
#include "app/library/VMSheetPresenter.h"
#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/ShellTestSupport.h"
#include "helper/runtime/HelperProcessTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMCreationTestSupport.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/FreePort.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace pelko::app {
namespace {

using pelko::testing::freeLoopbackPort;

using namespace std::chrono_literals;
using pelko::testing::runMainLoopUntil;
namespace fs = std::filesystem;

// Writes the text, half-closes and reads until the peer closes (or ten quiet seconds pass).
std::string roundTrip(std::uint16_t port, const std::string& text) {
    // The descriptor is owned by this object, so the early returns below and the normal end all
    // close it.
    const platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The limit holds for one read at a time: a peer that keeps sending starts the ten seconds
    // afresh with each piece.
    const timeval quiet{10, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order, hence htons here and htonl
    // below.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect of whatever cause gives this one text, which the test later compares with
    // to see that the forward is gone.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return "(refused)";
    if (::write(socket.get(), text.data(), text.size()) != ssize_t(text.size()))
        return "(short write)";
    ::shutdown(socket.get(), SHUT_WR);
    std::string received;
    char buffer[4096];
    // read returns 0 when the peer closes and -1 on a timeout or an error. The loop ends alike for
    // both, so the caller gets whatever had arrived, possibly an empty string, and has to compare
    // the whole text.
    for (ssize_t n; (n = ::read(socket.get(), buffer, sizeof buffer)) > 0;)
        received.append(buffer, std::size_t(n));
    return received;
}

// The widget of that name that is on screen now (closed sheets linger until deleted).
template <typename T>
T* shown(const QString& name) {
    // Goes through every widget of the application, whatever its parent, so sheets and their inner
    // buttons are found the same way. A visible widget of the right name but another type is
    // passed over, and no match gives null.
    for (auto* widget : QApplication::allWidgets())
        if (widget->objectName() == name && widget->isVisible())
            if (auto* typed = qobject_cast<T*>(widget))
                return typed;
    return nullptr;
}

// Keeps the main loop running while it looks, so that the sheet can be built and shown meanwhile.
// After 60 seconds without a match it returns null, which callers have to check before they use
// the result.
template <typename T>
T* waitForShown(const QString& name) {
    T* found = nullptr;
    runMainLoopUntil([&] { return (found = shown<T>(name)) != nullptr; }, 60s);
    return found;
}

// Finds the visible file dialog by its type rather than by an object name. It expects one such
// dialog at a time: with two on screen, whichever the widget list holds first is returned. Null
// after 60 seconds.
QFileDialog* waitForFileDialog() {
    QFileDialog* found = nullptr;
    runMainLoopUntil(
        [&] {
            for (auto* widget : QApplication::allWidgets())
                if ((found = qobject_cast<QFileDialog*>(widget)) && found->isVisible())
                    return true;
            // The condition above assigns before it tests visibility, so a hidden dialog may still
            // be held here. Without the reset, a timeout could hand that one back as if it were on
            // screen.
            found = nullptr;
            return false;
        },
        60s);
    return found;
}

// Prepares the private home, the environment that launched helpers inherit, and the settings that
// point the restore image service at a local cache. The helpers below reach the VM through
// m_store, m_window and m_bundle, which the test body has to set first; they look the row up again
// on each call instead of keeping a pointer to it.
class VMListDemoViewRoadTest : public ::testing::Test {
protected:
    VMListDemoViewRoadTest() {
        const auto environment = m_sandbox.helperEnvironment({QStringLiteral("OK")});
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                 "QT_PLUGIN_PATH", "QT_QPA_GENERIC_PLUGINS"})
            m_environment.push_back(std::make_unique<pelko::testing::ScopedEnvironment>(
                name, environment.value(QString::fromLatin1(name)).toStdString()));
        m_cache = m_sandbox.root() / "cache";
        fs::create_directories(m_cache);
        // The feed address points at this machine, so no real feed is asked; the image that the
        // test chooses is the one it writes into the cache folder.
        m_fixture.defaults().setString(App2IPSWService::feedURLKey, "http://127.0.0.1:9/ipsw.xml");
        m_fixture.defaults().setString(App2IPSWService::cacheDirectoryKey,
                                       QString::fromStdString(m_cache.string()));
    }

    // Null while the store doesn't list the bundle, which is what the test waits on after Create.
    // status() turns that into an empty string, so it can be polled before the row exists.
    VMRowView* row() {
        const auto vm = m_store->vm(QString::fromStdString(m_bundle.string()));
        return vm ? m_window->rowView(vm->id) : nullptr;
    }
    QString status() {
        auto* view = row();
        return view ? view->findChild<QLabel*>("vmRow.status")->text() : QString();
    }
    // The VM menu's item, reached through its submenus, as the menu shows it when it opens.
    QAction* menuItem(const QStringList& path) {
        // The row must exist by now: unlike status(), this doesn't check for a missing one.
        QMenu* menu = row()->findChild<QMenu*>("vmMenu");
        // Emitted by hand, the signal lets the menu bring its items up to date without being
        // popped up. As each call does so, a snapshot taken since the last call can be found.
        emit menu->aboutToShow();
        QAction* item = nullptr;
        for (const QString& text : path) {
            // Cleared at each level, so that a text that isn't found gives null and not the item
            // of the level above.
            item = nullptr;
            for (auto* action : menu->actions())
                if (action->text() == text)
                    item = action;
            if (!item)
                return nullptr;
            // An item without a submenu gives null here, so every text of the path but the last
            // has to name a submenu. For "Snapshots", "Before Update" and the revert item, the
            // first two are submenus and the third is the action returned.
            menu = item->menu();
        }
        return item;
    }
    // A failed assertion leaves this function but not the test that called it; the test goes on
    // and stops at its next wait for the sheet or status that never comes.
    void choose(const QStringList& path) {
        QAction* item = menuItem(path);
        ASSERT_NE(item, nullptr) << path.join(" > ").toStdString();
        ASSERT_TRUE(item->isEnabled()) << path.join(" > ").toStdString();
        item->trigger();
    }

    helper::testing::HelperSandbox m_sandbox;
    std::vector<std::unique_ptr<pelko::testing::ScopedEnvironment>> m_environment;
    testing::ShellFixture m_fixture;
    fs::path m_cache;
    fs::path m_bundle;
    // Both point at locals of the test body and own nothing; they are valid only while that body
    // runs.
    App2VMStore* m_store = nullptr;
    VMListDemoView* m_window = nullptr;
};

TEST_F(VMListDemoViewRoadTest, FromARestoreImageToASnapshotAndAClone) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no D-Bus session bus";
    // Clones need a volume that shares disk blocks; without one the road runs on the home folder
    // and ends in the clone's refusal.
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    // The bundle and its clone go to the copy-on-write volume when there is one. The store below
    // is given the home's folder in either case, so on a mounted volume the bundle lies outside
    // that folder.
    const fs::path vmsFolder = volume.isMounted() ? volume.root() : m_sandbox.vmsFolder();
    kit::testing::writeRestoreImage(m_cache, kit::testing::smallRestoreImageSpec(),
                                    "UniversalMac_15.1_24B83_Restore.ipsw");

    App2VMSessionRegistry registry(
        RunSessionContext{.notificationCenter = &platform::DistributedNotificationCenter::defaultCenter()});
    App2VMStore store(m_fixture.defaults(), registry, {}, m_sandbox.vmsFolder());
    App2IPSWService service(m_fixture.defaults());
    App2RestoreImageStore restoreStore(service);
    // Reports that no scene window can be opened. It is declared before the presenter and the
    // window that refer to it, and so outlives them.
    struct NoScenes : SceneOpener {
        bool canOpenWindow(const QString&) const override { return false; }
        void openWindow(const QString&) override {}
    } scenes;
    VMSheetPresenter presenter(store, restoreStore, scenes);
    App2AppDelegate delegate;
    VMListDemoView window(store, delegate, &scenes);
    window.setSheetPresenter(&presenter);
    window.show();
    // From here on row(), status() and the menu helpers can be used.
    m_store = &store;
    m_window = &window;

    // Create: the cached image is chosen, the save panel names the bundle.
    window.findChild<QPushButton*>("vmList.createButton")->click();
    // Each sheet deletes itself once it is done.
    QPointer<QWidget> create = waitForShown<QWidget>("createVM");
    ASSERT_NE(create, nullptr);
    auto* picker = create->findChild<QComboBox*>("createVM.restorePicker");
    // The picker may fill after the sheet is shown, so the test waits for the entry before it
    // touches the other fields.
    ASSERT_TRUE(runMainLoopUntil([&] { return picker->currentText().contains("UniversalMac_15.1"); }, 30s))
        << picker->currentText().toStdString();
    // One CPU here, so that the two set under Edit later show up as a change.
    create->findChild<QLineEdit*>("createVM.cpuField")->setText("1");
    create->findChild<QLineEdit*>("createVM.memoryField")->setText("1");
    create->findChild<QLineEdit*>("createVM.diskField")->setText("20");
    create->findChild<QPushButton*>("createVM.createButton")->click();
    QFileDialog* savePanel = waitForFileDialog();
    ASSERT_NE(savePanel, nullptr);
    // Set before the panel is accepted, since row() looks the VM up by this path. The name typed
    // below has no extension, yet the bundle is expected as "Sequoia.PelkoVM".
    m_bundle = vmsFolder / "Sequoia.PelkoVM";
    savePanel->setDirectory(QString::fromStdString(vmsFolder.string()));
    savePanel->findChild<QLineEdit*>("fileNameEdit")->setText("Sequoia");
    // QFileDialog declares accept() protected while QDialog has it public. The cast makes the call
    // possible, and being virtual it still runs the file dialog's own version.
    static_cast<QDialog*>(savePanel)->accept();
    ASSERT_TRUE(runMainLoopUntil([&] { return row() != nullptr; }, 60s));
    EXPECT_EQ(status(), "Not Installed");
    EXPECT_TRUE(!create || !create->isVisible());

    // Install: the sheet installs as it opens and ends with Done.
    row()->findChild<QPushButton*>("vmRow.installButton")->click();
    auto* done = waitForShown<QPushButton>("installVM.doneButton");
    ASSERT_NE(done, nullptr) << shown<QLabel>("installVM.error")->text().toStdString();
    done->click();
    ASSERT_TRUE(runMainLoopUntil([&] { return status() == "Stopped"; }, 30s)) << status().toStdString();

    // Edit: two CPUs, a shared folder and a forward, stored for the next start.
    const fs::path shared = m_sandbox.root() / "home/Shared";
    fs::create_directories(shared);
    const std::uint16_t hostPort = freeLoopbackPort();
    const std::uint16_t guestPort = freeLoopbackPort();
    choose({"Edit Settings…"});
    QPointer<QWidget> edit = waitForShown<QWidget>("editVM");
    ASSERT_NE(edit, nullptr);
    // The sheet can be visible before its fields exist, so the field itself is waited for.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return edit->findChild<QLineEdit*>("editVM.cpuField") != nullptr; }, 30s));
    edit->findChild<QLineEdit*>("editVM.cpuField")->setText("2");
    edit->findChild<QPushButton*>("sharedFolder.addButton")->click();
    QFileDialog* folderPanel = waitForFileDialog();
    ASSERT_NE(folderPanel, nullptr);
    folderPanel->selectFile(QString::fromStdString(shared.string()));
    static_cast<QDialog*>(folderPanel)->accept();
    // The chosen folder has to appear in the sheet before Save, or the stored configuration might
    // lack it.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return edit->findChild<QWidget*>("sharedFolder.path") != nullptr; }, 10s));
    edit->findChild<QLineEdit*>("portForward.hostPortField")->setText(QString::number(hostPort));
    edit->findChild<QLineEdit*>("portForward.guestPortField")->setText(QString::number(guestPort));
    // The two port fields are a draft until this button adds them as a forward; Save comes after
    // it.
    edit->findChild<QPushButton*>("portForward.addButton")->click();
    edit->findChild<QPushButton*>("editVM.saveButton")->click();
    ASSERT_TRUE(runMainLoopUntil([&] { return !edit || !edit->isVisible(); }, 30s));
    // Read back from the bundle on disk by a separate store object, so the checks cover what was
    // written and not what the sheet still holds.
    const auto stored = kit::VMConfigStore(kit::VMFileLayout(m_bundle)).load();
    EXPECT_EQ(stored.cpus, 2);
    ASSERT_EQ(stored.sharedFolders.size(), 1u);
    EXPECT_EQ(stored.sharedFolders[0].path, shared.string());
    ASSERT_EQ(stored.portForwards.size(), 1u);
    EXPECT_EQ(stored.portForwards[0].hostPort, hostPort);
    EXPECT_EQ(stored.portForwards[0].guestPort, guestPort);

    // Start: the helper runs the VM; a program in the guest answers through the forward.
    row()->findChild<QToolButton*>("vmRow.playButton")->click();
    // A road cut short by a failure still ends the helper it started.
    const std::shared_ptr<void> endHelper(nullptr, [&](void*) {
        // A shared_ptr made with a deleter calls it even for a null pointer, so this runs however
        // the test body is left. Declared after the window, store and registry, it is destroyed
        // before them and can still use status() and the main loop. After a regular Shut Down the
        // VM reads "Stopped" and nothing is sent.
        if (status() == "Stopped")
            return;
        helper::testing::postCommand("terminate", m_bundle.string());
        runMainLoopUntil([&] { return status() == "Stopped"; }, 60s);
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return status() == "Running"; }, 60s)) << status().toStdString();
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            // The command throws until the guest can take it. Catching that inside the condition
            // turns a failure into another try, for up to 30 seconds.
            try {
                m_sandbox.guestCtl({"listen", QString::number(guestPort)});
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        30s));
    // Connects to the host port and expects the guest's listener to send the same text back. Until
    // the forward works, the result is "(refused)" or some other text, and the exchange is tried
    // again.
    ASSERT_TRUE(runMainLoopUntil([&] { return roundTrip(hostPort, "hello") == "hello"; }, 60s));

    // Shut Down: the guest stops and the row follows.
    choose({"Shut Down"});
    ASSERT_TRUE(runMainLoopUntil([&] { return status() == "Stopped"; }, 60s)) << status().toStdString();
    // The forward has to end with the VM: nothing accepts on the host port once the row reads
    // "Stopped".
    EXPECT_EQ(roundTrip(hostPort, "hello"), "(refused)");

    // Snapshot: named, taken, and listed by the menu the next time it opens.
    choose({"Snapshots", "Create Snapshot…"});
    QPointer<QWidget> snapshot = waitForShown<QWidget>("createSnapshot");
    ASSERT_NE(snapshot, nullptr);
    // The spaces around the name are deliberate: the menu is expected to list it trimmed, as
    // "Before Update".
    snapshot->findChild<QLineEdit*>("createSnapshot.nameField")->setText(" Before Update ");
    snapshot->findChild<QPushButton*>("createSnapshot.confirmButton")->click();
    ASSERT_TRUE(runMainLoopUntil([&] { return !snapshot || !snapshot->isVisible(); }, 60s));
    EXPECT_NE(menuItem({"Snapshots", "Before Update", "Revert to \"Before Update\""}), nullptr);

    // Clone: the suggested name, and the copy listed beside the original.
    choose({"Clone…"});
    QPointer<QWidget> clone = waitForShown<QWidget>("cloneVM");
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->findChild<QLineEdit*>("cloneVM.nameField")->text(), "Sequoia Clone");
    // Clone waits for the check of the volume.
    auto* note = clone->findChild<QLabel*>("cloneVM.note");
    // The note starts out as the checking text; any other text means the check has ended and the
    // button's state can be relied on.
    ASSERT_TRUE(runMainLoopUntil([&] { return note->text() != CloneVMView::checkingNote; }, 30s));
    // Without such a volume the refusal itself is tested: the note names the file systems that
    // would do and the button stays disabled. The skip then reports that the clone was not made,
    // while earlier failed expectations still count.
    if (!volume.isMounted()) {
        EXPECT_TRUE(note->text().contains("btrfs or XFS")) << note->text().toStdString();
        EXPECT_FALSE(clone->findChild<QPushButton*>("cloneVM.confirmButton")->isEnabled());
        GTEST_SKIP() << "the road ran up to the clone, which needs a copy-on-write volume: "
                     << volume.reason();
    }
    clone->findChild<QPushButton*>("cloneVM.confirmButton")->click();
    // If the sheet stays open, the failure message carries the text of the clone's error alert
    // when one is shown.
    ASSERT_TRUE(runMainLoopUntil([&] { return !clone || !clone->isVisible(); }, 60s))
        << (shown<QMessageBox>("cloneVM.errorAlert")
                ? shown<QMessageBox>("cloneVM.errorAlert")->informativeText().toStdString()
                : std::string());
    ASSERT_TRUE(runMainLoopUntil([&] { return store.vms().size() == 2; }, 10s));
    // The original keeps index 0 and the copy comes after it.
    EXPECT_EQ(store.vms()[1].name, "Sequoia Clone");
    EXPECT_EQ(store.vms()[1].status, "Stopped");
    // The copy's own bundle is read. Two CPUs, not the one given at creation, show that the clone
    // took over the edited settings.
    const auto cloned = kit::VMConfigStore(kit::VMFileLayout(vmsFolder / "Sequoia Clone.PelkoVM")).load();
    EXPECT_EQ(cloned.cpus, 2);
}

}  // namespace
}  // namespace pelko::app
