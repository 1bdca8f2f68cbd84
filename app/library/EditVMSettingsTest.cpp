// What a save does to "icon.png" for each icon choice, and what it leaves out of the framework's
// call (blank folders, forwards with a zero port).
#include "app/library/EditVMSettings.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/widgets/IconImage.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

namespace pelko::app {
namespace {

namespace fs = std::filesystem;
using kit::testing::readText;

// A new QImage of a given size has undefined contents, so the fill is what makes its bytes and
// colours comparable.
QImage picture(QSize size, QColor color) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

enum class IconFile { untouched, removed, written };

// One choice with its expected outcome: storedMode is the icon mode looked for in "config.json",
// empty when no mode should be left there.
struct IconRow {
    const char* name;
    VMIconChoice icon;
    std::optional<std::string> storedMode;
    IconFile file;
};

class EditVMSettingsIconTest : public ::testing::TestWithParam<IconRow> {};

// Each run starts from the mode "stack" and a red picture, so a mode or file that the save failed
// to change shows up against the row.
TEST_P(EditVMSettingsIconTest, StoresTheModeAndTheFileTheChoiceAsksFor) {
    const auto& row = GetParam();
    kit::testing::BundleFolder folder;
    auto record = kit::testing::sampleConfig();
    record.iconMode = "stack";
    const auto bundle = folder.makeBundle("Icons.PelkoVM", record);
    ASSERT_TRUE(kit::IconImage::writePNG(picture({64, 64}, Qt::red), bundle / "icon.png"));
    const auto before = readText(bundle / "icon.png");

    EditVMSettings settings = EditVMSettings::load(folder.path(), bundle);
    EXPECT_TRUE(settings.icon.isDynamicIconMode);
    ASSERT_TRUE(settings.icon.customIcon);
    // The whole choice is replaced, so nothing of the loaded flags or picture carries over into
    // the save.
    settings.icon = row.icon;
    settings.save(folder.path(), bundle);

    EXPECT_EQ(kit::VMStoredConfig::decodeJSON(readText(bundle / "config.json")).iconMode, row.storedMode);
    switch (row.file) {
        case IconFile::untouched:
            // Compared byte for byte: encoding the same picture again could pass a check of size
            // and colour.
            EXPECT_EQ(readText(bundle / "icon.png"), before);
            break;
        case IconFile::removed:
            EXPECT_FALSE(fs::exists(bundle / "icon.png"));
            break;
        case IconFile::written: {
            const auto written = kit::IconImage::load(bundle / "icon.png");
            ASSERT_TRUE(written);
            // 2048 by 1024 is halved to 1024 by 512, which keeps the proportions.
            EXPECT_EQ(written->size(), QSize(1024, 512)) << "shrunk to the largest icon size";
            // Blue tells the new picture from the red one that was there.
            EXPECT_EQ(written->pixelColor(10, 10), QColor(Qt::blue));
            break;
        }
    }
    // The bundle holds "config.json" and, unless removed, "icon.png"; a leftover from an atomic
    // write would raise the count above 1 or 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle), fs::directory_iterator()),
              row.file == IconFile::removed ? 1 : 2)
        << "no temporary file left";
}

VMIconChoice generic() {
    VMIconChoice choice;
    choice.chooseGeneric();
    return choice;
}
VMIconChoice app() {
    VMIconChoice choice;
    choice.chooseApp();
    return choice;
}
VMIconChoice ownPicture() {
    VMIconChoice choice;
    choice.choosePicture(picture({2048, 1024}, Qt::blue));
    return choice;
}
// As loaded: the mode and the picture the helper left.
VMIconChoice stackAsLoaded() {
    // The fields are set directly, as load sets them, and not through a choose method.
    VMIconChoice choice;
    choice.customIcon = picture({64, 64}, Qt::red);
    choice.isDynamicIconMode = true;
    return choice;
}
// A mode set beside a changed picture wins: the file stays as it was.
VMIconChoice pictureAndGlass() {
    VMIconChoice choice = ownPicture();
    // Set directly after the picture was chosen, so the choice holds both and storeIconFiles has
    // to return at its hasMode check.
    choice.isGlassIconMode = true;
    return choice;
}

INSTANTIATE_TEST_SUITE_P(
    Choices, EditVMSettingsIconTest,
    ::testing::Values(IconRow{"Untouched", stackAsLoaded(), "stack", IconFile::untouched},
                      IconRow{"Generic", generic(), std::nullopt, IconFile::removed},
                      IconRow{"App", app(), "app", IconFile::untouched},
                      IconRow{"PictureAndGlass", pictureAndGlass(), "glass", IconFile::untouched},
                      IconRow{"OwnPicture", ownPicture(), std::nullopt, IconFile::written}),
    [](const auto& info) { return std::string(info.param.name); });

// The bundle has no picture, yet the generic choice still takes the removal branch, which has to
// cope with a file that is not there.
TEST(EditVMSettings, RemovingAMissingIconIsNoError) {
    kit::testing::BundleFolder folder;
    const auto bundle = folder.makeBundle("Plain.PelkoVM");
    EditVMSettings settings = EditVMSettings::load(folder.path(), bundle);
    EXPECT_FALSE(settings.icon.customIcon);
    settings.icon = generic();
    EXPECT_NO_THROW(settings.save(folder.path(), bundle));
}

// A FIFO nobody writes to in the icon's place: the form loads (a blocking open would wait for
// ever and keep the sheet at "Loading settings…"), shows no picture, and the FIFO stays.
TEST(EditVMSettings, AFIFOInTheIconsPlaceLoadsAsNoPicture) {
    kit::testing::BundleFolder folder;
    const auto bundle = folder.makeBundle("Fifo.PelkoVM");
    // The mode gives the test's own user access, so load meets the FIFO itself and not a
    // permission error.
    ASSERT_EQ(::mkfifo((bundle / "icon.png").c_str(), 0600), 0);
    const EditVMSettings settings = EditVMSettings::load(folder.path(), bundle);
    EXPECT_FALSE(settings.icon.customIcon);
    EXPECT_TRUE(fs::is_fifo(bundle / "icon.png"));
}

TEST(EditVMSettings, BlankFoldersAndForwardsWithAZeroPortAreLeftOut) {
    kit::testing::BundleFolder folder;
    const QTemporaryDir share;
    const auto bundle = folder.makeBundle("Lists.PelkoVM");
    EditVMSettings settings = EditVMSettings::load(folder.path(), bundle);
    // Spaces and a tab count as blank, while the second path is an existing folder because the
    // framework judges the folders it is given.
    settings.sharedFolders = {{QUuid::createUuid(), " \t ", true},
                              {QUuid::createUuid(), share.path().toStdString(), true}};
    // The first two fail on the host and the guest port in turn; the third stays although it is
    // disabled.
    settings.portForwards = {{QUuid::createUuid(), 0, 80, true},
                             {QUuid::createUuid(), 8080, 0, true},
                             {QUuid::createUuid(), 8080, 80, false}};
    settings.save(folder.path(), bundle);
    const auto record = kit::VMStoredConfig::decodeJSON(readText(bundle / "config.json"));
    ASSERT_EQ(record.sharedFolders.size(), 1u);
    EXPECT_EQ(record.sharedFolders.front().path, share.path().toStdString());
    ASSERT_EQ(record.portForwards.size(), 1u);
    EXPECT_EQ(record.portForwards.front().hostPort, 8080);
    EXPECT_FALSE(record.portForwards.front().enabled);
}

}  // namespace
}  // namespace pelko::app
