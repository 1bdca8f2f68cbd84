/*
 * Builds the content of an icon chooser: a row of mode tiles above a grid of picture slots. The
 * view is made on the first request, from the mode and pictures read from the bundle. A choice
 * goes out through m_onSelect as a mode name, as a picture, or as neither for tag 0. Dropped and
 * picked pictures meet in applyImage(), which fills the tile, queues the PNG for writing and
 * reports the picture. Decoding of picked files and writing run on one serial queue, while tiles
 * and members are changed on the main thread.
 */
#include "helper/ui/IconChooserContentViewController.h"

#include "helper/common/BundleConfigWriter.h"
#include "helper/ui/TileButton.h"
#include "kit/widgets/IconImage.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace pelko::helper {

using platform::SystemSymbol;
using platform::TextStyle;

namespace {

// The radius below spells out 56 again, so the two must change together; it comes to about 10.1.
constexpr int pictureSize = 56;
// The corner of the platform's application icons, 185.4 of 1024, at 56 points.
constexpr qreal pictureCornerRadius = 56 * 185.4 / 1024;
constexpr int spacing = 8;

// Picked pictures are read and slot pictures written off the main thread, one after another, so
// that the last picture chosen for a slot is the one shown and kept.
platform::DispatchQueue& slotPictureQueue() {
    // Made on first use and shared by all choosers of the process, so the jobs of a closed chooser
    // and of the next one keep one common order.
    static const auto queue = platform::DispatchQueue::makeSerial("org.pelkovm.helper.slotPictures",
                                                                  platform::QualityOfService::utility);
    return *queue;
}

// The picture scaled to fit, corners rounded, at the screen's pixel ratio.
QPixmap roundedPicture(const QImage& image, qreal ratio) {
    // At a ratio of 2 this is 112 by 112 real pixels, while the painting below still counts in
    // units of 56 because the ratio is set on the pixmap.
    QPixmap result(QSize(pictureSize, pictureSize) * ratio);
    result.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, and the rounded corners and the margins beside a picture
    // that is not square are never painted over.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, pictureSize, pictureSize), pictureCornerRadius, pictureCornerRadius);
    painter.setClipPath(clip);
    // A picture of 200 by 100 is fitted to 56 by 28 and drawn at 0,14, leaving equal margins above
    // and below.
    const QSizeF fitted = QSizeF(image.size()).scaled(pictureSize, pictureSize, Qt::KeepAspectRatio);
    const QRectF target((pictureSize - fitted.width()) / 2, (pictureSize - fitted.height()) / 2,
                        fitted.width(), fitted.height());
    painter.drawImage(target, image);
    return result;
}

// Puts the child in the middle of the tile, making the tile's layout the first time and using it
// again when the contents are replaced.
void centreIn(TileButton* tile, QWidget* child) {
    auto* layout = qobject_cast<QVBoxLayout*>(tile->layout());
    if (!layout) {
        layout = new QVBoxLayout(tile);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setAlignment(Qt::AlignCenter);
    }
    // Clicks and drops have to reach the tile, not the label or stack lying on it.
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(child, 0, Qt::AlignCenter);
    // Needed when the tile is already on screen, as after a drop, so that the new child appears at
    // once.
    child->show();
}

void removeContents(TileButton* tile) {
    for (auto* child : tile->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // deleteLater() leaves the child in place until the event loop runs again; hiding it first
        // takes it out of sight and out of the layout, so old and new contents do not share the
        // tile.
        child->hide();
        child->deleteLater();
    }
}

// Turns a stored mode into a tile tag, the reverse of the switch in modeButtonClicked(), so both
// must change together. Without a mode, a custom icon gives -1, which that switch does not handle,
// and no icon gives 0. An unknown mode name also gives 0, whether or not there is a custom icon.
int selectedModeTag(const std::optional<std::string>& mode, bool hasCustomIcon) {
    if (!mode)
        return hasCustomIcon ? -1 : 0;
    if (*mode == "app")
        return 1;
    if (*mode == "stack")
        return 2;
    if (*mode == "glass")
        return 4;
    return 0;
}

}  // namespace

// The writer must not be null, as its layout is read right here. That goes through the member
// because the parameter has been moved from, so m_configWriter has to be declared before
// m_bundleURL.
IconChooserContentViewController::IconChooserContentViewController(
    std::shared_ptr<const BundleConfigWriter> configWriter, platform::OpenPanel pickImage)
    : m_configWriter(std::move(configWriter)),
      m_pickImage(std::move(pickImage)),
      m_bundleURL(m_configWriter->layout().bundleURL()) {}

IconChooserContentViewController::~IconChooserContentViewController() {
    // loadView() makes the root without a parent, so it is deleted here; if the view was never
    // asked for, this does nothing.
    delete m_view;
}

QWidget* IconChooserContentViewController::contentView() {
    if (!m_view)
        loadView();
    return m_view;
}

void IconChooserContentViewController::loadIconState() {
    try {
        // A configuration that cannot be read counts as one without a mode, so the chooser still
        // opens.
        m_currentMode = m_configWriter->load().iconMode;
    } catch (const std::exception&) {
        m_currentMode.reset();
    }
    const kit::VMFileLayout& layout = m_configWriter->layout();
    std::error_code error;
    // The overload with an error code reports a failed lookup as false and does not throw.
    if (std::filesystem::exists(layout.customIconURL(), error))
        m_customIcon = kit::IconImage::load(layout.customIconURL());
    for (int slot = 0; slot < slotCount; ++slot) {
        // Slots without a readable picture get no entry, and makePresetsGrid() takes the missing
        // entry as the sign to show a preset or an empty well.
        if (auto image = kit::IconImage::load(layout.slotIconURL(slot)))
            m_slotImages[slot] = *image;
    }
}

void IconChooserContentViewController::loadView() {
    // Has to come first: the selected mode tile and the contents of the grid are both worked out
    // from what it loads.
    loadIconState();
    auto* root = new QWidget();
    root->setObjectName("iconChooser");
    root->setFixedWidth(popoverWidth);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    auto* title = TextStyle::label("VM Icon", TextStyle::body, root);
    title->setObjectName("iconChooserTitle");
    QFont semibold = title->font();
    semibold.setWeight(QFont::DemiBold);
    title->setFont(semibold);
    layout->addWidget(title);

    auto* modeRow = new QHBoxLayout();
    modeRow->setSpacing(spacing);
    for (const auto& mode : modeTiles) {
        auto* tile = makeModeButton(mode.title, mode.symbolName, mode.tag);
        tile->setParent(root);
        m_modeButtons.push_back(tile);
        modeRow->addWidget(tile);
    }
    layout->addLayout(modeRow);
    layout->setAlignment(modeRow, Qt::AlignHCenter);
    const int selected = selectedModeTag(m_currentMode, m_customIcon.has_value());
    for (auto* tile : m_modeButtons)
        tile->setSelectedTile(tile->property("tag").toInt() == selected);

    auto* grid = makePresetsGrid();
    grid->setParent(root);
    layout->addWidget(grid, 0, Qt::AlignHCenter);
    m_view = root;
}

TileButton* IconChooserContentViewController::makeModeButton(const QString& title, const QString& symbolName,
                                                             int tag) {
    auto* tile = new TileButton();
    tile->setObjectName("iconMode" + title);
    tile->setFixedSize(tileSize, tileSize);
    // The tag is how loadView() finds the tile to mark and how modeButtonClicked() learns which
    // mode was chosen.
    tile->setProperty("tag", tag);
    tile->setAccessibleName(title);

    auto* stack = new QWidget(tile);
    auto* stackLayout = new QVBoxLayout(stack);
    stackLayout->setContentsMargins(0, 0, 0, 0);
    stackLayout->setSpacing(2);
    auto* symbol = new QLabel(stack);
    symbol->setObjectName("iconModeSymbol");
    symbol->setFixedSize(28, 28);
    symbol->setAlignment(Qt::AlignCenter);
    const qreal ratio = tile->devicePixelRatioF();
    const QPixmap drawn =
        SystemSymbol::pixmap(symbolName, QSize(20, 20), tile->palette().color(QPalette::WindowText), ratio);
    // Without a drawing the label stays empty but keeps its fixed size, so the title below it does
    // not move.
    if (!drawn.isNull()) {
        symbol->setPixmap(drawn);
        symbol->setProperty(SystemSymbol::namePropertyName, symbolName);
        symbol->setAccessibleName(title);
    }
    auto* label = TextStyle::label(title, TextStyle::caption, stack);
    QFont small = label->font();
    // Scales with the body font: a body of 13 points gives 9, one of 26 gives 18.
    small.setPointSizeF(TextStyle::font(TextStyle::body).pointSizeF() * 9.0 / 13.0);
    label->setFont(small);
    label->setAlignment(Qt::AlignCenter);
    TextStyle::makeSecondary(label);
    stackLayout->addWidget(symbol, 0, Qt::AlignHCenter);
    stackLayout->addWidget(label, 0, Qt::AlignHCenter);
    centreIn(tile, stack);

    connect(tile, &TileButton::clicked, this, [this, tile] { modeButtonClicked(tile); });
    return tile;
}

// Tiles are added in slot order, so the index in m_presetButtons equals the slot, which
// applyImage() relies on. A tile shows its stored picture if there is one, else its preset, and
// past the end of the presets it becomes an empty well.
QWidget* IconChooserContentViewController::makePresetsGrid() {
    m_presetButtons.clear();
    auto* grid = new QWidget();
    grid->setObjectName("iconChooserGrid");
    auto* rows = new QVBoxLayout(grid);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(spacing);
    QHBoxLayout* row = nullptr;
    QPointer<IconChooserContentViewController> self(this);
    for (int slot = 0; slot < slotCount; ++slot) {
        // Starts a new row of four: slots 0 to 3 go in the first, 4 to 7 in the second.
        if (slot % 4 == 0) {
            row = new QHBoxLayout();
            row->setSpacing(spacing);
            rows->addLayout(row);
        }
        auto* tile = new TileButton(grid);
        tile->setObjectName(QString("iconSlot%1").arg(slot));
        tile->setFixedSize(tileSize, tileSize);
        tile->setSlotIndex(slot);
        tile->setProperty("tag", slot);
        // This is a plain callback, not a connection that ends with the controller, so it checks
        // through the guarded pointer that the controller still exists.
        tile->setOnDrop([self](int dropSlot, const QImage& image) {
            if (self)
                self->applyImage(image, dropSlot);
        });
        const QString presetTitle = slot < int(presetIcons.size()) ? presetIcons[slot].name : "Custom icon";
        if (auto stored = m_slotImages.find(slot); stored != m_slotImages.end()) {
            tile->setToolTip(presetTitle);
            addImageView(tile, stored->second);
        } else if (slot >= int(presetIcons.size())) {
            tile->setImageWell(true);
            tile->setToolTip("Drop or click to add icon");
            addPlusIndicator(tile);
        } else {
            tile->setToolTip(presetTitle);
            if (auto preset = kit::presetIconImage(presetIcons[slot].resource))
                addImageView(tile, *preset);
        }
        // A filled tile chooses its picture; an empty image well asks for one.
        connect(tile, &TileButton::clicked, this, [this, tile] {
            // Asked at each click, not once when connecting, because applyImage() turns a well
            // into a filled tile.
            if (tile->isImageWell())
                imageWellClicked(tile);
            else
                presetClicked(tile);
        });
        m_presetButtons.push_back(tile);
        row->addWidget(tile);
    }
    return grid;
}

void IconChooserContentViewController::addImageView(TileButton* tile, const QImage& image) {
    removeContents(tile);
    auto* picture = new QLabel(tile);
    picture->setObjectName("iconTileImage");
    picture->setFixedSize(pictureSize, pictureSize);
    picture->setPixmap(roundedPicture(image, tile->devicePixelRatioF()));
    centreIn(tile, picture);
}

void IconChooserContentViewController::addPlusIndicator(TileButton* tile) {
    auto* plus = new QLabel(tile);
    plus->setObjectName("iconTilePlus");
    QColor tertiary = tile->palette().color(QPalette::WindowText);
    tertiary.setAlphaF(0.3);
    SystemSymbol::show(plus, "plus", "Add icon", QSize(16, 16), tertiary);
    centreIn(tile, plus);
}

// The file passes through three steps: the panel's callback, decoding on the serial queue, and
// applyImage() back on the main queue. The controller may go away in between, so it is held by a
// QPointer and checked again before use.
void IconChooserContentViewController::openImagePicker(int slot) {
    if (!m_pickImage)
        return;
    QPointer<IconChooserContentViewController> self(this);
    m_pickImage(m_view, kit::IconImage::openPanelOptions(),
                [self, slot](std::optional<std::filesystem::path> file) {
                    if (!self || !file)
                        return;
                    // A file that does not decode (HEIC among them here) does nothing, like a cancel.
                    slotPictureQueue().async([self, slot, file = *file] {
                        auto image = kit::IconImage::loadIcon(file);
                        platform::DispatchQueue::main().async([self, slot, image = std::move(image)] {
                            // The check belongs here, on the main queue; the decoding step just
                            // carries the pointer along without using it.
                            if (self && image)
                                self->applyImage(*image, slot);
                        });
                    });
                });
}

void IconChooserContentViewController::applyImage(const QImage& image, int slot) {
    // Later clicks on this slot read the picture from here, ahead of any preset, so they need not
    // wait for the file.
    m_slotImages[slot] = image;
    m_customIcon = image;
    if (slot >= 0 && slot < int(m_presetButtons.size())) {
        TileButton* tile = m_presetButtons[slot];
        // From now on a click chooses this picture and no longer opens the panel.
        tile->setImageWell(false);
        addImageView(tile, image);
    }
    // A picture that cannot be kept is still chosen; it is only missing from later openings.
    slotPictureQueue().async([image, file = m_configWriter->layout().slotIconURL(slot)] {
        // The job has its own image and path and does not touch the controller, so it can finish
        // after the chooser is gone.
        kit::IconImage::writePNG(image, file);
    });
    // The tiles are brought up to date before the callback, which comes last, so nothing here
    // depends on what the receiver does.
    selectPictureTile(slot);
    if (m_onSelect)
        m_onSelect(std::nullopt, image);
}

// Mode and picture are exclusive: the clicked mode is marked and all slots are cleared, even when
// nobody listens. Tag 2, for example, reports "stack" without a picture, while tag 0 reports
// neither.
void IconChooserContentViewController::modeButtonClicked(TileButton* clicked) {
    const int tag = clicked->property("tag").toInt();
    for (auto* tile : m_modeButtons)
        tile->setSelectedTile(tile->property("tag").toInt() == tag);
    for (auto* tile : m_presetButtons)
        tile->setSelectedTile(false);
    if (!m_onSelect)
        return;
    switch (tag) {
        case 0:
            m_onSelect(std::nullopt, std::nullopt);
            break;
        case 1:
            m_onSelect(QStringLiteral("app"), std::nullopt);
            break;
        case 2:
            m_onSelect(QStringLiteral("stack"), std::nullopt);
            break;
        case 4:
            m_onSelect(QStringLiteral("glass"), std::nullopt);
            break;
        default:
            break;
    }
}

// A stored picture wins over the preset of the same slot, matching what the tile shows. When
// neither can be had, the method returns before touching the selection, so the earlier choice
// stays marked. No file is written here.
void IconChooserContentViewController::presetClicked(TileButton* tile) {
    const int tag = tile->property("tag").toInt();
    std::optional<QImage> picture;
    if (auto stored = m_slotImages.find(tag); stored != m_slotImages.end())
        picture = stored->second;
    else if (tag >= 0 && tag < int(presetIcons.size()))
        picture = kit::presetIconImage(presetIcons[tag].resource);
    if (!picture)
        return;
    m_customIcon = picture;
    selectPictureTile(tag);
    if (m_onSelect)
        m_onSelect(std::nullopt, picture);
}

void IconChooserContentViewController::imageWellClicked(TileButton* tile) {
    openImagePicker(tile->property("tag").toInt());
}

// The counterpart of modeButtonClicked(): clears the mode row and marks one slot. A slot that
// matches no tile leaves everything unmarked.
void IconChooserContentViewController::selectPictureTile(int slot) {
    for (auto* tile : m_modeButtons)
        tile->setSelectedTile(false);
    for (auto* tile : m_presetButtons)
        tile->setSelectedTile(tile->slotIndex() == slot);
}

}  // namespace pelko::helper
