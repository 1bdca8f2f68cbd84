// The icon chooser against small real bundles: which tile it highlights for what the bundle
// holds, the grid of presets and wells, the one `onSelect` call per choice in its form, and the
// slot files that drops and picked files leave for later openings. Pictures decode and slot files
// are written on workers, so the tests wait for them.
#include "helper/ui/IconChooserContentViewController.h"

#include "helper/common/BundleConfigWriter.h"
#include "helper/ui/TileButton.h"
#include "kit/bundle/VMConfigStore.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>

#include <deque>
#include <fstream>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using Selection = std::pair<std::optional<QString>, std::optional<QImage>>;

// A single colour throughout, so that any one pixel is enough to recognise the picture again after
// a tile has shown it or a choice has carried it.
QImage solid(QColor color) {
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// The bundle outlives the choosers opened on it, so a test can open a second one and see what the
// first left behind. The callbacks given to a chooser capture this object, so it must not go
// before them; the tests declare it first for that reason.
class ChooserBundle {
public:
    // Without a configuration the mode is dropped and the bundle is an empty directory. Files a
    // test adds must be there before open(), which reads the bundle.
    explicit ChooserBundle(std::optional<std::string> iconMode = std::nullopt, bool withConfig = true) {
        fs::create_directories(m_bundle);
        if (withConfig) {
            kit::VMStoredConfig config;
            config.iconMode = std::move(iconMode);
            kit::VMConfigStore(kit::VMFileLayout(m_bundle)).save(config);
        }
    }

    fs::path path(const std::string& name) const { return m_bundle / name; }
    // The picture is put beside the bundle, not in it, so it can never pass for one of the
    // chooser's own slot files.
    fs::path picture(const std::string& name, QColor color) const {
        const fs::path file = fs::path(m_directory.path().toStdString()) / name;
        solid(color).save(QString::fromStdString(file.string()));
        return file;
    }

    // A new chooser with its view loaded; what it sends lands in `selections`.
    std::unique_ptr<IconChooserContentViewController> open(
        std::deque<std::optional<fs::path>> pickerAnswers = {}) {
        // Replaces whatever an earlier open() left over. The list belongs to the bundle object, so
        // two living choosers would draw from the same answers.
        m_pickerAnswers = std::move(pickerAnswers);
        auto chooser = std::make_unique<IconChooserContentViewController>(
            m_writer,
            [this](QWidget*, const platform::OpenPanelOptions& options, platform::OpenPanelCompletion done) {
                pickerOptions = options;
                // With no answer left the panel behaves as if cancelled. The answer leaves the
                // list before it is delivered, so a panel opened from within the completion would
                // get the next one.
                auto answer = m_pickerAnswers.empty() ? std::nullopt : m_pickerAnswers.front();
                if (!m_pickerAnswers.empty())
                    m_pickerAnswers.pop_front();
                done(answer);
            });
        // Set before the view loads, so that a choice sent while loading would be counted too.
        chooser->setOnSelect(
            [this](const auto& mode, const auto& image) { selections.emplace_back(mode, image); });
        chooser->contentView();
        return chooser;
    }

    std::vector<Selection> selections;
    platform::OpenPanelOptions pickerOptions;

private:
    // The order of these members matters: the bundle path is built from the temporary directory,
    // and the writer from the bundle path. Destruction runs the other way, so the directory is
    // removed after the writer has gone.
    QTemporaryDir m_directory;
    fs::path m_bundle = fs::path(m_directory.path().toStdString()) / "Work.PelkoVM";
    std::shared_ptr<BundleConfigWriter> m_writer = std::make_shared<BundleConfigWriter>(
        kit::VMFileLayout(m_bundle), platform::DispatchQueue::makeSerial("org.pelkovm.test.iconChooser"));
    std::deque<std::optional<fs::path>> m_pickerAnswers;
};

// Waits for the chooser's worker: `count` choices sent and, when named, the slot file written.
bool settled(const ChooserBundle& bundle, std::size_t count, const std::string& slotFile = {}) {
    // A surplus choice ends the wait as well, since the count is only a lower bound; tests that
    // expect exactly one compare the size afterwards.
    return testing::runMainLoopUntil([&] {
        return bundle.selections.size() >= count && (slotFile.empty() || fs::exists(bundle.path(slotFile)));
    });
}

// Names the selected tiles, modes first and then slots. Comparing the whole list shows both that
// the right tile is selected and that no other is; an empty list means no tile is.
std::vector<std::string> selectedTiles(const IconChooserContentViewController& chooser) {
    std::vector<std::string> names;
    for (auto* tile : chooser.modeButtons())
        if (tile->isSelectedTile())
            names.push_back(tile->objectName().toStdString());
    for (auto* tile : chooser.presetButtons())
        if (tile->isSelectedTile())
            names.push_back(tile->objectName().toStdString());
    return names;
}

// The colour at the middle of the picture a tile shows; invalid when it shows none.
QColor shownColour(const TileButton* tile) {
    // isHidden() asks whether the label itself was hidden. isVisible() would be false for all of
    // them here, because the tests never put the chooser's view on screen.
    for (auto* image : tile->findChildren<QLabel*>("iconTileImage"))
        if (!image->isHidden())
            return image->pixmap().toImage().pixelColor(image->pixmap().toImage().rect().center());
    return {};
}

// Returns whether the tile took the drag. The point is the middle of a 60 by 60 tile.
bool dragEntered(TileButton* tile, QMimeData* data) {
    QDragEnterEvent event(QPoint(30, 30), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tile, &event);
    return event.isAccepted();
}

// As a person drops: the drag enters the tile first, and only a tile that took it gets the drop.
void drop(TileButton* tile, QMimeData* data) {
    // The answer needs no check: Qt passes a drop on only to the widget that accepted the drag
    // before it.
    dragEntered(tile, data);
    QDropEvent event(QPointF(30, 30), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tile, &event);
}

// What the bundle holds before opening, and the object names of the tiles expected to be selected.
// The stored mode counts only when there is a configuration to hold it.
struct HighlightRow {
    const char* name;
    bool withConfig;
    std::optional<std::string> storedMode;
    bool withIconFile;
    std::vector<std::string> highlighted;
};

class IconChooserHighlightTest : public ::testing::TestWithParam<HighlightRow> {};

TEST_P(IconChooserHighlightTest, HighlightsTheStoredChoice) {
    const auto& row = GetParam();
    ChooserBundle bundle(row.storedMode, row.withConfig);
    // Written before open(), or the chooser would not find it when it loads.
    if (row.withIconFile)
        solid(Qt::green).save(QString::fromStdString(bundle.path("icon.png").string()));
    const auto chooser = bundle.open();
    EXPECT_EQ(selectedTiles(*chooser), row.highlighted);
    // The mode is reported as stored even when no tile stands for it: "sepia" comes back unchanged
    // while Generic is highlighted.
    EXPECT_EQ(chooser->currentMode(), row.withConfig ? row.storedMode : std::nullopt);
    EXPECT_EQ(chooser->customIcon().has_value(), row.withIconFile);
}

// The last three rows settle the precedence. A stored mode wins over a picture file, an unknown
// mode falls back to Generic, and a picture without a mode highlights nothing, not even Generic.
INSTANTIATE_TEST_SUITE_P(
    Rows, IconChooserHighlightTest,
    ::testing::Values(HighlightRow{"NothingStored", true, std::nullopt, false, {"iconModeGeneric"}},
                      HighlightRow{"NoConfiguration", false, std::nullopt, false, {"iconModeGeneric"}},
                      HighlightRow{"Glass", true, "glass", false, {"iconModeGlass"}},
                      HighlightRow{"App", true, "app", false, {"iconModeApp"}},
                      HighlightRow{"Stack", true, "stack", true, {"iconModeStack"}},
                      HighlightRow{"UnknownMode", true, "sepia", false, {"iconModeGeneric"}},
                      HighlightRow{"PictureWithoutMode", true, std::nullopt, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IconChooser, AFreshBundleShowsTenPresetsAndTwoEmptyWells) {
    ChooserBundle bundle;
    const auto chooser = bundle.open();
    ASSERT_EQ(chooser->presetButtons().size(), 12u);
    for (int slot = 0; slot < 12; ++slot) {
        const TileButton* tile = chooser->presetButtons()[slot];
        EXPECT_EQ(tile->slotIndex(), slot);
        EXPECT_EQ(tile->size(), QSize(60, 60));
        // Slots 0 to 9 hold the presets, which leaves 10 and 11 as wells with a plus sign and no
        // picture.
        const bool well = slot >= 10;
        EXPECT_EQ(tile->isImageWell(), well) << slot;
        EXPECT_EQ(shownColour(tile).isValid(), !well) << slot;
        EXPECT_EQ(tile->findChild<QLabel*>("iconTilePlus") != nullptr, well) << slot;
        EXPECT_EQ(tile->toolTip(), well ? QString("Drop or click to add icon")
                                        : QString(IconChooserContentViewController::presetIcons[slot].name));
    }
    EXPECT_EQ(chooser->contentView()->width(), 296);
    EXPECT_EQ(chooser->dismissBehavior(), PopoverDismissBehavior::transient);
    EXPECT_EQ(chooser->preferredToolbarAnchor(), "iconChooser");
    // Both keys stay unanswered. As the content is transient, the popover manager then lets them
    // through and keeps the popover open.
    EXPECT_FALSE(chooser->handleEnterKey());
    EXPECT_FALSE(chooser->handleEscapeKey());
}

TEST(IconChooser, ModesAreSentInTheirFormAndDeselectEveryPicture) {
    ChooserBundle bundle;
    const auto chooser = bundle.open();
    // A preset is sent within the click itself, so the count can be checked at once, without the
    // wait that dropped and picked files need.
    chooser->presetButtons()[4]->click();
    ASSERT_EQ(bundle.selections.size(), 1u);
    EXPECT_FALSE(bundle.selections[0].first);
    ASSERT_TRUE(bundle.selections[0].second);
    EXPECT_EQ(selectedTiles(*chooser), std::vector<std::string>{"iconSlot4"});

    for (const char* mode : {"iconModeStack", "iconModeGlass", "iconModeApp", "iconModeGeneric"})
        chooser->contentView()->findChild<TileButton*>(mode)->click();
    // Generic is sent as no mode and no picture. The preset clicked first is selection 0, so the
    // mode at index 0 here is compared with selection 1, and so on to selection 4.
    const std::vector<std::optional<QString>> expected{"stack", "glass", "app", std::nullopt};
    ASSERT_EQ(bundle.selections.size(), 5u);
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(bundle.selections[index + 1].first, expected[index]);
        EXPECT_FALSE(bundle.selections[index + 1].second);
    }
    EXPECT_EQ(selectedTiles(*chooser), std::vector<std::string>{"iconModeGeneric"});
    // The chooser writes nothing but slot files.
    EXPECT_FALSE(fs::exists(bundle.path("icon.png")));
}

TEST(IconChooser, APictureDroppedOnAPresetReplacesItForThisVM) {
    ChooserBundle bundle;
    auto chooser = bundle.open();
    TileButton* terminal = chooser->presetButtons()[3];
    QMimeData data;
    // Two files in one drop: the tile takes the first, red, and the blue one must send nothing.
    data.setUrls(
        {QUrl::fromLocalFile(QString::fromStdString(bundle.picture("red.png", Qt::red).string())),
         QUrl::fromLocalFile(QString::fromStdString(bundle.picture("blue.png", Qt::blue).string()))});
    ASSERT_TRUE(dragEntered(terminal, &data));
    EXPECT_TRUE(terminal->isDragHighlighted());
    // Sent by hand instead of through drop(), so that the ring can be checked between the drag
    // entering and the drop.
    QDropEvent dropped(QPointF(30, 30), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(terminal, &dropped);
    EXPECT_FALSE(terminal->isDragHighlighted());

    ASSERT_TRUE(settled(bundle, 1, "slot-icon-3.png"));
    ASSERT_EQ(bundle.selections.size(), 1u);
    EXPECT_FALSE(bundle.selections[0].first);
    ASSERT_TRUE(bundle.selections[0].second);
    EXPECT_EQ(bundle.selections[0].second->pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(shownColour(terminal), QColor(Qt::red));
    // The tile shows the new picture but keeps the preset's name.
    EXPECT_EQ(terminal->toolTip(), "Terminal");
    EXPECT_EQ(selectedTiles(*chooser), std::vector<std::string>{"iconSlot3"});
    EXPECT_TRUE(fs::exists(bundle.path("slot-icon-3.png")));

    // The second chooser has only the bundle to go by, so a red tile proves that the slot file was
    // read back. The tile pointer above belongs to the first chooser, hence the new lookup.
    chooser = bundle.open();
    EXPECT_EQ(shownColour(chooser->presetButtons()[3]), QColor(Qt::red));
    EXPECT_EQ(chooser->slotImages().count(3), 1u);
}

TEST(IconChooser, ADragWithoutAPictureIsRefusedWithoutARing) {
    ChooserBundle bundle;
    const auto chooser = bundle.open();
    const fs::path text = bundle.path("notes.txt");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // drag asks about the file.
    std::ofstream(text) << "not a picture";
    QMimeData textFile;
    textFile.setUrls({QUrl::fromLocalFile(QString::fromStdString(text.string()))});
    EXPECT_FALSE(dragEntered(chooser->presetButtons()[0], &textFile));
    EXPECT_FALSE(chooser->presetButtons()[0]->isDragHighlighted());
    // Checked past the refusal too: letting go over the tile must not send a choice.
    drop(chooser->presetButtons()[0], &textFile);
    EXPECT_TRUE(bundle.selections.empty());

    // Mode tiles take no drops at all.
    EXPECT_FALSE(chooser->modeButtons()[0]->acceptDrops());

    // Picture data on the pasteboard itself is taken.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer, unlike a file, has no suffix to tell it.
    solid(Qt::yellow).save(&buffer, "png");
    QMimeData pasted;
    pasted.setData("image/png", png);
    // Slot 10 is an empty well; once it has taken the picture it counts as an ordinary picture
    // tile.
    drop(chooser->presetButtons()[10], &pasted);
    ASSERT_TRUE(settled(bundle, 1, "slot-icon-10.png"));
    // The refused text file sent nothing before the picture, nor after it.
    ASSERT_EQ(bundle.selections.size(), 1u);
    EXPECT_FALSE(chooser->presetButtons()[10]->isImageWell());
    EXPECT_TRUE(fs::exists(bundle.path("slot-icon-10.png")));
}

TEST(IconChooser, AWellFilledFromTheImagePickerIsACustomIconNextTime) {
    ChooserBundle bundle;
    const fs::path unreadable = bundle.path("photo.heic");
    // The length is given because the text starts with zero bytes and would otherwise end up
    // empty: 4 bytes and 8 letters make 12. The literal is split so that the "f" is not read as
    // another digit of the hexadecimal escape before it.
    std::ofstream(unreadable) << std::string(
        "\0\0\0\x18"
        "ftypheic",
        12);
    // One answer for each of the first three clicks: a cancelled panel, the file that does not
    // decode, and the green picture.
    auto chooser = bundle.open({std::nullopt, unreadable, bundle.picture("green.png", Qt::green)});
    TileButton* well = chooser->presetButtons()[11];
    well->click();  // cancelled
    well->click();  // a file that does not decode
    // These are the options of the latest panel, the second one.
    EXPECT_EQ(bundle.pickerOptions.message, "Choose an icon image for this VM");
    EXPECT_FALSE(bundle.pickerOptions.canChooseDirectories);

    // The well is still empty after the two failures, so this click asks for a file again.
    well->click();
    // The pictures decode in the order picked: once the good one is in, the bad one was refused.
    ASSERT_TRUE(settled(bundle, 1, "slot-icon-11.png"));
    ASSERT_EQ(bundle.selections.size(), 1u);
    EXPECT_FALSE(well->isImageWell());
    EXPECT_EQ(shownColour(well), QColor(Qt::green));
    EXPECT_TRUE(fs::exists(bundle.path("slot-icon-11.png")));
    // Filled, the well chooses its picture without asking again.
    well->click();
    // The picker has no answers left, so a click that asked again would send nothing. A second
    // choice, there as soon as the click returns, can only come from the picture the well holds.
    EXPECT_EQ(bundle.selections.size(), 2u);

    chooser = bundle.open();
    EXPECT_EQ(chooser->presetButtons()[11]->toolTip(), "Custom icon");
    EXPECT_EQ(shownColour(chooser->presetButtons()[11]), QColor(Qt::green));
}

}  // namespace
}  // namespace pelko::helper
