// The install sheet over real installs of a tiny simulated restore image: its texts and bar as the
// installer reports, its failure in red, closing it mid-install, and a second install refused.
#include "app/library/InstallVMView.h"

#include "app/library/LibraryTestSupport.h"
#include "app/library/VMContextMenu.h"
#include "app/shell/App2VMStore.h"
#include "kit/bundle/VMCreationTestSupport.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/testing/MainLoop.h"
#include "platform/widgets/TextStyle.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include <unistd.h>
#include <future>
#include <mutex>
#include <sstream>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;
using pelko::testing::runMainLoopUntil;
using testing::LibraryFixture;
using testing::text;
namespace fs = std::filesystem;

// Holds an installer's thread until the test lets it go; it lets go by itself when the test ends.
class Gate {
public:
    ~Gate() { open(); }
    void open() {
        std::call_once(m_opened, [this] { m_promise.set_value(); });
    }
    void pass() const { m_future.wait_for(60s); }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_future = m_promise.get_future().share();
    std::once_flag m_opened;
};

class InstallVMViewTest : public ::testing::Test {
protected:
    InstallVMViewTest() {
        auto spec = kit::testing::smallRestoreImageSpec();
        spec.payloadSize = 3 << 20;  // three chunks of the installer: a report before the last one
        const fs::path image = kit::testing::writeRestoreImage(root(), spec);
        m_bundle = root() / "Fresh.PelkoVM";
        std::ostringstream out;
        kit::VMController(root()).initVM(m_bundle, std::nullopt, kit::testing::smallInitOptions(image), out);
        store().addBundles({text(m_bundle)});
        testing::waitForReads(store());
        m_window.show();
    }
    ~InstallVMViewTest() override {
        m_gate.open();
        EXPECT_TRUE(runMainLoopUntil([this] { return !store().isInstalling(text(m_bundle)); }, 60s));
    }

    const fs::path& root() { return m_fixture.shell().folder().path(); }
    App2VMStore& store() { return m_fixture.store(); }
    App2VM row() { return *store().vm(text(m_bundle)); }

    // Presents the sheet on the window, as the library does; returns its content.
    InstallVMView* present(InstallVMView::Installer install = {}) {
        InstallVMView::present(row(), {store(), root(), std::move(install)}, &m_window,
                               [this] { ++m_closed; });
        const auto sheets = m_window.findChildren<QDialog*>("installVM.sheet");
        return sheets.isEmpty() ? nullptr : sheets.last()->findChild<InstallVMView*>();
    }
    // The framework's installer, held on its thread at its first report until the gate opens.
    InstallVMView::Installer heldAtFirstReport() {
        return [this](const fs::path& bundle, kit::VMController::InstallProgressHandler handler) {
            auto held = std::make_shared<std::once_flag>();
            kit::VMController(root()).installVMWithProgress(
                bundle, [this, handler, held](double f, auto status) {
                    handler(f, status);
                    std::call_once(*held, [this] { m_gate.pass(); });
                });
        };
    }
    static QString shown(InstallVMView* view, const char* label) {
        return view->findChild<QLabel*>(label)->text();
    }
    static bool visible(InstallVMView* view, const char* name) {
        return view->findChild<QWidget*>(name)->isVisibleTo(view);
    }

    LibraryFixture m_fixture;
    fs::path m_bundle;
    QWidget m_window;
    Gate m_gate;
    int m_closed = 0;
};

TEST_F(InstallVMViewTest, ShowsTheInstallersProgressAndEndsWithDoneAndAnInstalledRow) {
    auto* view = present();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->parentWidget()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(view->width(), 400);
    EXPECT_EQ(shown(view, "installVM.title"), "Installing macOS");
    EXPECT_EQ(shown(view, "installVM.subtitle"), "Installing macOS onto \"Fresh\"");
    // Nothing reported yet: the reports reach the sheet through the main loop.
    EXPECT_EQ(view->statusMessage(), "Starting installation...");
    EXPECT_EQ(shown(view, "installVM.status"), "Starting installation...");
    EXPECT_TRUE(visible(view, "installVM.cancelButton"));
    EXPECT_FALSE(visible(view, "installVM.doneButton"));
    EXPECT_FALSE(visible(view, "installVM.error"));

    // Each report the sheet draws: the installer's fraction on the bar and its text below it.
    auto* bar = view->findChild<QProgressBar*>("installVM.progress");
    std::vector<std::pair<int, QString>> drawn;
    QObject::connect(bar, &QProgressBar::valueChanged,
                     [&](int value) { drawn.emplace_back(value, view->statusMessage()); });
    ASSERT_TRUE(runMainLoopUntil([&] { return view->isComplete(); }, 60s));
    ASSERT_FALSE(drawn.empty());
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        EXPECT_EQ(drawn[i].second, QString("%1% completed").arg(drawn[i].first / 10));
        if (i > 0) {
            EXPECT_GT(drawn[i].first, drawn[i - 1].first);
        }
    }
    EXPECT_EQ(drawn.back().first, bar->maximum());
    EXPECT_EQ(view->progress(), 1.0);
    EXPECT_EQ(shown(view, "installVM.status"), "Installation complete!");
    EXPECT_FALSE(visible(view, "installVM.cancelButton"));
    EXPECT_TRUE(visible(view, "installVM.doneButton"));
    EXPECT_FALSE(view->errorMessage());

    // The row is read again off the main thread once the install ends.
    testing::waitForReads(store());
    EXPECT_TRUE(row().installed);
    EXPECT_EQ(row().osVersion, "macOS 15.1.0");
    EXPECT_EQ(row().status, "Stopped");
    EXPECT_FALSE(store().isInstalling(text(m_bundle)));
    view->findChild<QPushButton*>("installVM.doneButton")->click();
    EXPECT_EQ(m_closed, 1);
}

// The Part's texts between the reports: a report without text moves only the bar, and the bar is
// full after success whatever the last fraction was.
TEST_F(InstallVMViewTest, AReportWithoutTextMovesOnlyTheBar) {
    Gate secondShown;
    auto* view = present([&](const fs::path&, kit::VMController::InstallProgressHandler handler) {
        handler(0.25, "Copying the system");
        m_gate.pass();
        handler(0.5, std::nullopt);
        secondShown.pass();
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return view->progress() == 0.25; }));
    EXPECT_EQ(view->statusMessage(), "Copying the system");
    m_gate.open();
    ASSERT_TRUE(runMainLoopUntil([&] { return view->progress() == 0.5; }));
    EXPECT_EQ(view->statusMessage(), "Copying the system");
    EXPECT_EQ(view->findChild<QProgressBar*>("installVM.progress")->value(), 500);
    secondShown.open();
    ASSERT_TRUE(runMainLoopUntil([&] { return view->isComplete(); }));
    EXPECT_EQ(view->progress(), 1.0);
    EXPECT_EQ(view->statusMessage(), "Installation complete!");
}

// Reports that come while the main thread is busy wait as one: the last fraction, and the last
// text that was reported, drawn once.
TEST_F(InstallVMViewTest, ReportsThatComeFasterThanTheyAreDrawnWaitAsOne) {
    Gate reported;
    auto* view = present([&](const fs::path&, kit::VMController::InstallProgressHandler handler) {
        for (int i = 1; i <= 20000; ++i)
            handler(i / 40000.0, i == 7 ? std::optional<std::string>("Seventh") : std::nullopt);
        reported.open();
        m_gate.pass();
    });
    reported.pass();
    int draws = 0;
    QObject::connect(view->findChild<QProgressBar*>("installVM.progress"), &QProgressBar::valueChanged,
                     [&] { ++draws; });
    ASSERT_TRUE(runMainLoopUntil([&] { return view->progress() == 0.5; }));
    EXPECT_EQ(view->statusMessage(), "Seventh");
    EXPECT_EQ(draws, 1);
    m_gate.open();
}

TEST_F(InstallVMViewTest, AFailureShowsItsSentenceInRedAndLeavesTheRowNotInstalled) {
    // A live process other than this one holds the VM.
    kit::writeVMLockOwner(kit::VMLockOwner::cli(::getppid()), m_bundle / "quenby.pid");
    auto* view = present();
    ASSERT_TRUE(runMainLoopUntil([&] { return view->errorMessage().has_value(); }, 60s));
    EXPECT_EQ(*view->errorMessage(), "VM 'Fresh' appears to be running. Stop it before installing.");
    auto* error = view->findChild<QLabel*>("installVM.error");
    EXPECT_TRUE(error->isVisibleTo(view));
    EXPECT_EQ(error->text(), *view->errorMessage());
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_EQ(error->palette().color(QPalette::WindowText), platform::TextStyle::errorColor());
    // Between the subtitle and the bar.
    const int errorTop = error->geometry().top();
    EXPECT_GT(errorTop, view->findChild<QLabel*>("installVM.subtitle")->geometry().bottom());
    EXPECT_LT(error->geometry().bottom(),
              view->findChild<QProgressBar*>("installVM.progress")->geometry().top());
    EXPECT_EQ(view->statusMessage(), "Installation failed");
    EXPECT_EQ(view->progress(), 0.0);
    EXPECT_FALSE(view->isComplete());
    EXPECT_TRUE(visible(view, "installVM.cancelButton"));
    EXPECT_FALSE(row().installed);
    EXPECT_EQ(row().status, "Not Installed");
    EXPECT_FALSE(store().isInstalling(text(m_bundle))) << "a failed install may be tried again";
    kit::removeVMLock(m_bundle / "quenby.pid");
}

// While an install runs the VM is busy: its menu waits, a second install is refused with a
// sentence, and closing the sheet lets the install go on to the row's reload.
TEST_F(InstallVMViewTest, ASheetClosedMidInstallStillReloadsTheRowAndASecondInstallIsRefused) {
    auto* first = present(heldAtFirstReport());
    ASSERT_TRUE(runMainLoopUntil([&] { return first->progress() > 0; }, 60s));
    EXPECT_EQ(first->statusMessage(), "33% completed");
    EXPECT_EQ(first->findChild<QProgressBar*>("installVM.progress")->value(), 333);
    EXPECT_TRUE(store().isInstalling(text(m_bundle)));
    EXPECT_EQ(row().status, "Not Installed") << "the row keeps its status during the install";
    QMenu menu;
    VMContextMenu::populate(&menu, row(), {}, store());
    for (const char* item : {"vmMenu.install", "vmMenu.start", "vmMenu.editSettings", "vmMenu.rename",
                             "vmMenu.clone", "vmMenu.delete"})
        EXPECT_FALSE(menu.findChild<QAction*>(item)->isEnabled()) << item;

    first->findChild<QPushButton*>("installVM.cancelButton")->click();
    EXPECT_EQ(m_closed, 1);

    auto* second = present();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->errorMessage(), "VM 'Fresh' is already being installed.");
    EXPECT_EQ(second->statusMessage(), "Installation failed");
    EXPECT_TRUE(visible(second, "installVM.error"));
    EXPECT_TRUE(store().isInstalling(text(m_bundle))) << "the refusal leaves the running install alone";
    EXPECT_EQ(store().renameVM(row(), "Moved"),
              "VM 'Fresh' is being installed. Try again when the installation has ended.");
    second->findChild<QPushButton*>("installVM.cancelButton")->click();
    EXPECT_EQ(m_closed, 2);

    m_gate.open();
    ASSERT_TRUE(runMainLoopUntil([&] { return row().installed; }, 60s));
    EXPECT_EQ(row().osVersion, "macOS 15.1.0");
    EXPECT_FALSE(store().isInstalling(text(m_bundle)));
    EXPECT_FALSE(fs::exists(m_bundle / "quenby.pid"));
}

}  // namespace
}  // namespace pelko::app
