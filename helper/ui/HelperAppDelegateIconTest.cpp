// The Dock icon's choice in the VM Icon chooser of a running VM, run in this process: a picture is
// kept as the bundle's "icon.png", and each mode keeps or removes it.
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/IconChooserContentViewController.h"
#include "helper/ui/RunningHelperTestSupport.h"
#include "helper/ui/TileButton.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QToolButton>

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

}  // namespace
}  // namespace pelko::helper
