// The Dock icon's choice in the VM Icon chooser of a running VM, run in this process: a picture is
// kept as the bundle's "icon.png", and each mode keeps or removes it; and the picture shown from
// launch on.
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/IconChooserContentViewController.h"
#include "helper/ui/RunningHelperTestSupport.h"
#include "helper/ui/TileButton.h"
#include "platform/desktop/FakeGioTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QToolButton>
#include <QUrl>

#include <unistd.h>

#include <fstream>
#include <functional>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelko::testing::runMainLoopUntil;

struct IconModeRow {
    const char* name;
    const char* tile;
    std::optional<std::string> storedMode;
    bool keepsThePicture;
};

void PrintTo(const IconModeRow& row, std::ostream* out) {
    *out << row.name;
}

class IconModeTest : public helper::testing::RunningHelperTest,
                     public ::testing::WithParamInterface<IconModeRow> {
protected:
    IconChooserContentViewController& openChooser() {
        m_delegate->helperToolbar()->item(HelperToolbar::ItemID::iconChooser)->click();
        EXPECT_NE(m_delegate->helperToolbar()->iconChooser(), nullptr);
        return *m_delegate->helperToolbar()->iconChooser();
    }
};

TEST_P(IconModeTest, APictureIsKeptAsTheBundlesIconAndEachModeKeepsOrRemovesIt) {
    const auto& row = GetParam();
    auto& delegate = launchRunning();
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return delegate.helperToolbar()->guestToolsStatus() == kit::GuestToolsStatus::connected; },
        30s));
    const fs::path icon = m_bundle / "icon.png";

    // The chooser stays open while the choices are made.
    auto& chooser = openChooser();
    chooser.presetButtons().at(4)->click();
    EXPECT_EQ(savedConfig().iconMode, std::nullopt);
    EXPECT_TRUE(fs::exists(icon));
    ASSERT_TRUE(runMainLoopUntil([&] { return !delegate.dockImage().isNull(); }));

    auto* tile = chooser.contentView()->findChild<TileButton*>(row.tile);
    ASSERT_NE(tile, nullptr);
    tile->click();
    EXPECT_EQ(savedConfig().iconMode, row.storedMode);
    EXPECT_EQ(fs::exists(icon), row.keepsThePicture);
    EXPECT_EQ(delegate.activeIconMode(), row.storedMode);
    if (!row.keepsThePicture) {
        EXPECT_TRUE(runMainLoopUntil([&] { return delegate.dockImage().isNull(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, IconModeTest,
                         ::testing::Values(IconModeRow{"Generic", "iconModeGeneric", std::nullopt, false},
                                           IconModeRow{"Glass", "iconModeGlass", "glass", true},
                                           IconModeRow{"Stack", "iconModeStack", "stack", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LaunchIconRow {
    const char* name;
    // Puts what stands at "icon.png" into the bundle; nothing for none.
    std::function<void(const fs::path& iconFile, const fs::path& outside)> place;
    bool shown;
    // The launch's line about the picture; "ICON" stands for the path of "icon.png".
    const char* says;
};

void PrintTo(const LaunchIconRow& row, std::ostream* out) {
    *out << row.name;
}

class LaunchIconTest : public helper::testing::RunningHelperTest,
                       public ::testing::WithParamInterface<LaunchIconRow> {};

// The bundle's picture is the application's icon from launch on: also the "VM Error" alert of a
// start refused because the VM runs elsewhere shows it. Only a file of the bundle's own is read.
TEST_P(LaunchIconTest, TheBundlesPictureIsShownFromLaunchOnEvenWhenTheStartIsRefused) {
    const auto& row = GetParam();
    const fs::path icon = m_bundle / "icon.png";
    const fs::path outside = m_sandbox.root() / "picture.png";
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString(outside.string()), "PNG"));
    if (row.place)
        row.place(icon, outside);
    // Another live process holds the VM.
    std::ofstream(m_bundle / "quenby.pid") << "embedded:" << ::getppid() << "\n";
    QGuiApplication::setWindowIcon(QIcon());
    const pelko::testing::LogCapture log;

    m_delegate = std::make_unique<HelperAppDelegate>();
    m_delegate->applicationDidFinishLaunching(
        {"PelkoVMHelper", "--vm-bundle", QString::fromStdString(m_bundle.string())});
    EXPECT_EQ(m_delegate->state(), HelperAppDelegate::State::failed);
    EXPECT_EQ(m_unexpectedAlert->shown()->text, "VM Error");
    EXPECT_EQ(!QGuiApplication::windowIcon().isNull(), row.shown);
    EXPECT_EQ(!m_delegate->dockImage().isNull(), row.shown);
    EXPECT_EQ(log.count(QString::fromLatin1(row.says).replace("ICON", QString::fromStdString(icon.string()))),
              1);
    QGuiApplication::setWindowIcon(QIcon());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchIconTest,
    ::testing::Values(LaunchIconRow{"APicture",
                                    [](const fs::path& icon, const fs::path& outside) {
                                        fs::copy_file(outside, icon);
                                    },
                                    true, "PelkoVMHelper: Loaded custom icon from ICON"},
                      LaunchIconRow{"None", nullptr, false, "PelkoVMHelper: No custom icon found"},
                      LaunchIconRow{"ALinkOutOfTheBundle",
                                    [](const fs::path& icon, const fs::path& outside) {
                                        fs::create_symlink(outside, icon);
                                    },
                                    false, "PelkoVMHelper: The custom icon is not used: "}),
    [](const auto& info) { return std::string(info.param.name); });

struct FileManagerIconRow {
    const char* name;
    platform::testing::FakeGio::Answer answer;
    // The gio runs of the whole road: the bundle's, then the helper copy's.
    int runs;
};

void PrintTo(const FileManagerIconRow& row, std::ostream* out) {
    *out << row.name;
}

class FileManagerIconRoadTest : public helper::testing::RunningHelperTest,
                                public ::testing::WithParamInterface<FileManagerIconRow> {};

// A VM in a live icon mode shows its picture at launch, again when the guest names no front
// application and when its services stop, and keeps it at the end: the file manager's icon of the
// bundle and of the helper copy is set once each, by a gio the main thread never waits for (the
// first run here waits until the main loop has seen it begin), and gio's words never reach the
// terminal. The window
// shows the picture all the same.
TEST_P(FileManagerIconRoadTest, TheFileManagersIconIsSetOnceOffTheMainThreadAndQuietly) {
    const auto& row = GetParam();
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::darkCyan);
    const fs::path icon = m_bundle / "icon.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(icon.string()), "PNG"));
    changeConfig([](kit::VMStoredConfig& config) { config.iconMode = "glass"; });
    QGuiApplication::setWindowIcon(QIcon());
    const platform::testing::FakeGio gio(row.answer, true);
    const platform::testing::StandardErrorCapture standardError;

    // The main loop goes on while the launch's gio is held: it sees that gio begin. Released then,
    // well within the time the helper gives a gio before it ends it, however slow the road after.
    auto& delegate = launch();
    ASSERT_TRUE(runMainLoopUntil([&] { return !gio.begun().isEmpty(); }, 30s));
    gio.release();
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate.state() == HelperAppDelegate::State::running; }, 30s));
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
    delegate.loadCustomIcon();
    delegate.terminateVM();
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate.state() == HelperAppDelegate::State::stopped; }, 30s));
    ASSERT_TRUE(gio.waitForEnded(row.runs)) << gio.begun().join('\n').toStdString();
    m_delegate.reset();

    EXPECT_FALSE(standardError.text().contains(QLatin1String("gio: "))) << standardError.text().toStdString();
    // Every run began after the main thread had gone on, and none was cut short.
    EXPECT_EQ(gio.begun().join('\n').toStdString(), gio.ended().join('\n').toStdString());
    const QString bundleIcon =
        QStringLiteral("set %1 metadata::custom-icon %2")
            .arg(QString::fromStdString(m_bundle.string()),
                 QUrl::fromLocalFile(QString::fromStdString(icon.string())).toString());
    ASSERT_EQ(gio.ended().size(), row.runs) << gio.ended().join('\n').toStdString();
    EXPECT_EQ(gio.ended().front(), bundleIcon);
    QGuiApplication::setWindowIcon(QIcon());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FileManagerIconRoadTest,
    ::testing::Values(FileManagerIconRow{"ADesktopThatKeepsThem", platform::testing::FakeGio::Answer::sets,
                                         2},
                      FileManagerIconRow{"ADesktopWithoutFileMetadata",
                                         platform::testing::FakeGio::Answer::refusesForWantOfMetadata, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
