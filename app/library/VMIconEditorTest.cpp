// The icon editor: which tile is selected for each state, the preset popover, the open panel and
// drops (only the first item, decoded on a worker, scaled to the icon size; an undecodable
// format changes nothing).
#include "app/library/VMIconEditor.h"

#include "app/library/VMIconTile.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>

namespace pelko::app {
namespace {

// An upper bound only: QSignalSpy::wait() returns as soon as the signal arrives.
constexpr int readTimeoutMs = 20000;

// One colour throughout, so pixel (0, 0) speaks for the whole picture, scaled or not.
QImage solid(QColor color, QSize size = {8, 8}) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// Puts the editor in a shown window and answers its open panel from panelAnswer, so a test drives
// it by clicks and events and reads the outcome from choice.
struct Editor {
    explicit Editor(VMIconChoice start = {}) : choice(std::move(start)) {
        window.resize(700, 500);
        auto* layout = new QVBoxLayout(&window);
        editor = new VMIconEditor(
            choice,
            [this](QWidget*, const platform::OpenPanelOptions& options, platform::OpenPanelCompletion done) {
                panelOptions = options;
                // Answers within the click that asked for the panel; an empty panelAnswer counts
                // as a cancelled one.
                done(panelAnswer);
            },
            &window);
        layout->addWidget(editor);
        layout->addStretch(1);
        window.show();
    }

    VMIconTile* tile(const char* name) const { return editor->findChild<VMIconTile*>(name); }
    // Names every selected tile under the window, so a comparison also fails when a second tile is
    // marked by mistake.
    QStringList selectedTiles() const {
        QStringList names;
        for (auto* tile : window.findChildren<VMIconTile*>())
            if (tile->isSelectedTile())
                names << tile->objectName();
        return names;
    }
    // Null until the popover has been opened once, since the preset tiles are made then.
    VMIconTile* preset(const QString& resource) const {
        for (auto* tile : window.findChildren<VMIconTile*>("iconEditor.presetTile"))
            if (tile->property("resource") == resource)
                return tile;
        return nullptr;
    }
    // Drops onto the target and waits for the picture to be read; false when the drop was refused.
    bool drop(QWidget* target, const QMimeData& data, bool* applied = nullptr) {
        QSignalSpy read(editor, &VMIconEditor::pictureRead);
        // As a person drops: only a widget that took the drag's entry gets the drop.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        if (!event.isAccepted())
            return false;
        // Read on a worker: nothing has changed yet when the drop returns.
        EXPECT_TRUE(read.isEmpty());
        // wait() runs the event loop, in which the worker's result is applied, and gives false if
        // the time runs out.
        EXPECT_TRUE(read.wait(readTimeoutMs));
        if (applied)
            *applied = read.constFirst().constFirst().toBool();
        return true;
    }

    // Declared before window, and so destroyed after it: the editor refers to this object and is
    // deleted together with the window.
    VMIconChoice choice;
    std::optional<std::filesystem::path> panelAnswer;
    std::optional<platform::OpenPanelOptions> panelOptions;
    QWidget window;
    VMIconEditor* editor;
};

struct Files {
    QString write(const QString& name, const QImage& image) {
        const QString path = directory.filePath(name);
        EXPECT_TRUE(image.save(path, "png"));
        return path;
    }
    QString writeBytes(const QString& name, const QByteArray& bytes) {
        const QString path = directory.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is closed, and its bytes written out, when it goes out of scope at the return.
        file.write(bytes);
        return path;
    }
    // Removes the files when it is destroyed. The tests declare Files ahead of Editor, so the
    // files outlast the editor.
    QTemporaryDir directory;
};

// Keeps the order of the paths, as the first one decides. The result may be passed on as a
// temporary: it lives until the whole drop() call, waiting included, is over.
std::unique_ptr<QMimeData> filesDrag(const QStringList& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const auto& path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    return data;
}

// One starting state and how the tiles must look for it. customShowsPicture is kept apart from
// selected because a mode tile can be selected while the custom tile shows a picture.
struct SelectionRow {
    const char* name;
    VMIconChoice choice;
    QStringList selected;
    bool customShowsPicture;
};

class TileSelectionTest : public ::testing::TestWithParam<SelectionRow> {};

TEST_P(TileSelectionTest, FollowsTheFields) {
    const auto& row = GetParam();
    Editor editor(row.choice);
    EXPECT_EQ(editor.selectedTiles(), row.selected);
    auto* custom = editor.tile("iconEditor.customTile");
    EXPECT_EQ(custom->showsPicture(), row.customShowsPicture);
    EXPECT_EQ(custom->showsBackground(), !row.choice.customIcon);
    // showPicture() clears the symbol name, so the name is checked only when no picture is
    // expected.
    if (!row.customShowsPicture) {
        EXPECT_EQ(custom->symbolName(), "plus.square");
    }
}

// Sets a few fields on a default choice within one expression, as the rows below need; the others
// keep their defaults.
VMIconChoice withFields(std::function<void(VMIconChoice&)> set) {
    VMIconChoice choice;
    set(choice);
    return choice;
}

// The last argument names each case after its row, as in
// Rows/TileSelectionTest.FollowsTheFields/GlassMode. GoogleTest requires these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, TileSelectionTest,
    ::testing::Values(
        SelectionRow{"Generic", {}, {"iconEditor.genericTile"}, false},
        SelectionRow{"GlassMode",
                     withFields([](auto& c) { c.isGlassIconMode = true; }),
                     {"iconEditor.glassTile"},
                     false},
        // As loaded for a VM in app mode whose bundle holds "icon.png": the picture shows, unselected.
        SelectionRow{"AppModeWithPicture",
                     withFields([](auto& c) {
                         c.isAppIconMode = true;
                         c.customIcon = solid(Qt::red);
                     }),
                     {"iconEditor.appTile"},
                     true},
        SelectionRow{"StackMode",
                     withFields([](auto& c) { c.isDynamicIconMode = true; }),
                     {"iconEditor.stackTile"},
                     false},
        SelectionRow{"Picture",
                     withFields([](auto& c) { c.customIcon = solid(Qt::red); }),
                     {"iconEditor.customTile"},
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VMIconEditorTest, TheGenericTileThenAModeTileClearBothChangeFlags) {
    VMIconChoice loaded;
    loaded.customIcon = solid(Qt::red);
    Editor editor(loaded);
    editor.tile("iconEditor.genericTile")->click();
    // Going generic over a loaded picture counts both as a change and as a removal, so both flags
    // are expected.
    EXPECT_TRUE(editor.choice.customIconChanged && editor.choice.iconRemoved);
    EXPECT_EQ(editor.selectedTiles(), QStringList{"iconEditor.genericTile"});
    editor.tile("iconEditor.stackTile")->click();
    // Picking a mode must take both back, or the earlier removal would still stand beside the
    // mode.
    EXPECT_FALSE(editor.choice.customIconChanged || editor.choice.iconRemoved);
    EXPECT_EQ(editor.choice.iconMode(), "stack");
    EXPECT_EQ(editor.selectedTiles(), QStringList{"iconEditor.stackTile"});
}

TEST(VMIconEditorTest, APresetIsChosenFromThePopoverWhichThenCloses) {
    Editor editor;
    editor.tile("iconEditor.customTile")->click();
    ASSERT_TRUE(editor.editor->isPopoverShown());
    const auto presets = editor.window.findChildren<VMIconTile*>("iconEditor.presetTile");
    ASSERT_EQ(presets.size(), 10);
    for (auto* preset : presets) {
        EXPECT_TRUE(preset->showsPicture()) << preset->property("resource").toString().toStdString();
        EXPECT_FALSE(preset->showsBackground());
    }

    // Choosing a preset, closing the popover and updating the tiles all happen within the click.
    // Nothing is read on a worker, so no waiting is needed.
    editor.preset("icon-banana")->click();
    EXPECT_FALSE(editor.editor->isPopoverShown());
    EXPECT_EQ(editor.choice.selectedPresetIcon, "icon-banana");
    ASSERT_TRUE(editor.choice.customIcon);
    EXPECT_TRUE(editor.choice.customIconChanged);
    EXPECT_TRUE(editor.tile("iconEditor.customTile")->showsPicture());

    editor.tile("iconEditor.customTile")->click();
    // A chosen preset marks two tiles: its own in the popover and the custom tile in the row.
    EXPECT_EQ(editor.selectedTiles(), (QStringList{"iconEditor.customTile", "iconEditor.presetTile"}));
    EXPECT_TRUE(editor.preset("icon-banana")->isSelectedTile());
}

TEST(VMIconEditorTest, UploadClosesThePopoverAndACancelledPanelChangesNothing) {
    Editor editor;
    editor.tile("iconEditor.customTile")->click();
    editor.editor->popoverContent()->findChild<VMIconTile*>("iconEditor.uploadTile")->click();
    EXPECT_FALSE(editor.editor->isPopoverShown());
    // Set only when the panel was asked for; panelAnswer stays empty here, which is the
    // cancellation.
    ASSERT_TRUE(editor.panelOptions);
    EXPECT_EQ(editor.panelOptions->message, "Choose an icon image for this VM");
    EXPECT_FALSE(editor.panelOptions->canChooseDirectories);
    EXPECT_EQ(editor.choice, VMIconChoice());
}

TEST(VMIconEditorTest, APictureFromThePanelIsReadAndScaledToTheIconSize) {
    Files files;
    Editor editor;
    // Changes the field without the editor's knowledge, as the sheet does on loading;
    // valueReplaced() then brings the tiles up to date.
    editor.choice.isGlassIconMode = true;
    editor.editor->valueReplaced();
    editor.panelAnswer = files.write("large.png", solid(Qt::blue, {3000, 1500})).toStdString();
    QSignalSpy read(editor.editor, &VMIconEditor::pictureRead);
    editor.tile("iconEditor.customTile")->click();
    editor.editor->popoverContent()->findChild<VMIconTile*>("iconEditor.uploadTile")->click();
    ASSERT_TRUE(read.wait(readTimeoutMs));
    ASSERT_TRUE(editor.choice.customIcon);
    // The 2:1 shape is kept: the longer side goes from 3000 to 1024, and 1500 × 1024 / 3000 = 512.
    EXPECT_EQ(editor.choice.customIcon->size(), QSize(1024, 512));
    EXPECT_FALSE(editor.choice.iconMode());
    EXPECT_EQ(editor.selectedTiles(), QStringList{"iconEditor.customTile"});
}

TEST(VMIconEditorTest, ADropUsesOnlyItsFirstItem) {
    Files files;
    Editor editor;
    const auto red = files.write("red.png", solid(Qt::red));
    const auto blue = files.write("blue.png", solid(Qt::blue));
    const auto text = files.writeBytes("notes.txt", "not a picture");

    // The text file comes first and refuses the drop, though a picture follows.
    EXPECT_FALSE(editor.drop(editor.editor, *filesDrag({text, red})));
    EXPECT_EQ(editor.choice, VMIconChoice());

    ASSERT_TRUE(editor.drop(editor.editor, *filesDrag({blue, red})));
    ASSERT_TRUE(editor.choice.customIcon);
    EXPECT_EQ(editor.choice.customIcon->pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_TRUE(editor.choice.customIconChanged);
}

// The byte string needs its explicit length of 24, or it would end at the first zero byte. It is
// split after \x18 because an f following directly would be read as another hex digit.
TEST(VMIconEditorTest, ADropOfPictureDataIsDecodedAndAnUndecodableFormatChangesNothing) {
    Files files;
    Editor editor;
    // The box header of a HEIC file: an image type, with no decoder for it here.
    const auto heic = files.writeBytes("photo.heic", QByteArray("\0\0\0\x18"
                                                                "ftypheic\0\0\0\0mif1heic",
                                                                24));
    // Starts true, so the false expected below must come from the signal.
    bool applied = true;
    // The drop is accepted, as only the type is looked at; the failure to decode shows in the
    // signal.
    ASSERT_TRUE(editor.drop(editor.editor, *filesDrag({heic}), &applied));
    EXPECT_FALSE(applied);
    EXPECT_EQ(editor.choice, VMIconChoice());

    // No URLs here, so the image/png format itself is taken and its bytes are decoded.
    QMimeData data;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    solid(Qt::green).save(&buffer, "png");
    data.setData("image/png", png);
    ASSERT_TRUE(editor.drop(editor.editor, data, &applied));
    EXPECT_TRUE(applied);
    ASSERT_TRUE(editor.choice.customIcon);
    EXPECT_EQ(editor.choice.customIcon->pixelColor(0, 0), QColor(Qt::green));

    QMimeData words;
    words.setText("just words");
    EXPECT_FALSE(editor.drop(editor.editor, words));
}

TEST(VMIconEditorTest, ADropOntoTheOpenPopoverSetsThePictureAndLeavesItOpen) {
    Files files;
    Editor editor;
    editor.tile("iconEditor.customTile")->click();
    ASSERT_TRUE(editor.editor->isPopoverShown());
    // The content gets the events, and the editor's event filter answers them.
    ASSERT_TRUE(
        editor.drop(editor.editor->popoverContent(), *filesDrag({files.write("red.png", solid(Qt::red))})));
    EXPECT_TRUE(editor.choice.customIcon);
    EXPECT_TRUE(editor.editor->isPopoverShown());

    // The row takes drops while the popover is open, and the newer picture replaces the first.
    ASSERT_TRUE(editor.drop(editor.editor, *filesDrag({files.write("blue.png", solid(Qt::blue))})));
    EXPECT_EQ(editor.choice.customIcon->pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_TRUE(editor.editor->isPopoverShown());
}

}  // namespace
}  // namespace pelko::app
