// The icon editor. A drop is accepted or refused from what it offers, without decoding anything
// on the main thread; the picture is then read on a worker and applied when it comes back.
#include "app/library/VMIconEditor.h"

#include "app/library/VMIconTile.h"
#include "kit/widgets/IconImage.h"
#include "kit/widgets/VMIconPresets.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/widgets/Popover.h"

#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMimeDatabase>
#include <QUrl>

namespace pelko::app {

namespace {

constexpr int spacing = 8;

// Ancestors count too, so a type that only inherits from an image type passes. An invalid type has
// an empty name and no ancestors, and gives false.
bool isImageType(const QMimeType& type) {
    if (type.name().startsWith("image/"))
        return true;
    const QStringList parents = type.allAncestors();
    return std::any_of(parents.begin(), parents.end(),
                       [](const QString& name) { return name.startsWith("image/"); });
}

}  // namespace

VMIconEditor::VMIconEditor(VMIconChoice& choice, platform::OpenPanel pickImage, QWidget* parent)
    : QWidget(parent), m_choice(choice), m_pickImage(std::move(pickImage)) {
    setObjectName("iconEditor");
    setAcceptDrops(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    m_genericTile = makeTile("iconEditor.genericTile", this);
    m_genericTile->showSymbol("desktopcomputer");
    m_glassTile = makeTile("iconEditor.glassTile", this);
    m_glassTile->showSymbol("rectangle.on.rectangle.square");
    m_appTile = makeTile("iconEditor.appTile", this);
    m_appTile->showSymbol("app");
    m_stackTile = makeTile("iconEditor.stackTile", this);
    m_stackTile->showSymbol("sparkles.rectangle.stack");
    m_customTile = makeTile("iconEditor.customTile", this);
    for (auto* tile : {m_genericTile, m_glassTile, m_appTile, m_stackTile, m_customTile})
        layout->addWidget(tile, 0, Qt::AlignVCenter);
    layout->addStretch(1);

    connect(m_genericTile, &VMIconTile::clicked, this, [this] {
        m_choice.chooseGeneric();
        showChoice();
    });
    connect(m_glassTile, &VMIconTile::clicked, this, [this] {
        m_choice.chooseGlass();
        showChoice();
    });
    connect(m_appTile, &VMIconTile::clicked, this, [this] {
        m_choice.chooseApp();
        showChoice();
    });
    connect(m_stackTile, &VMIconTile::clicked, this, [this] {
        m_choice.chooseStack();
        showChoice();
    });
    connect(m_customTile, &VMIconTile::clicked, this, &VMIconEditor::showPopover);
    // Also gives the custom tile its first content, which nothing above has set.
    showChoice();
}

VMIconEditor::~VMIconEditor() {
    // The popover shows m_popoverContent, which this editor owns. Members are destroyed after this
    // body, so the popover is closed while its content still exists.
    if (m_popover)
        m_popover->closePopover();
}

void VMIconEditor::valueReplaced() {
    showChoice();
}

bool VMIconEditor::isPopoverShown() const {
    return m_popover && m_popover->isShown();
}

std::optional<VMIconEditor::DropItem> VMIconEditor::iconDropItem(const QMimeData& data) {
    const QMimeDatabase types;
    if (data.hasUrls()) {
        const QUrl first = data.urls().constFirst();
        if (first.isLocalFile() && isImageType(types.mimeTypeForFile(first.toLocalFile())))
            return DropItem(std::filesystem::path(first.toLocalFile().toStdString()));
        // URLs settle the matter: a remote address or a text file in first place refuses the drop,
        // even when a later URL is a picture or the same data also carries image bytes.
        return std::nullopt;
    }
    // Without URLs the first format naming an image type wins, and its bytes are handed on
    // undecoded. An unknown format name gives an invalid type, which is skipped.
    for (const QString& format : data.formats()) {
        if (isImageType(types.mimeTypeForName(format)))
            return DropItem(data.data(format));
    }
    return std::nullopt;
}

bool VMIconEditor::handleIconDrop(const QMimeData& data) {
    auto item = iconDropItem(data);
    if (!item)
        return false;
    readPicture(std::move(*item));
    return true;
}

bool VMIconEditor::event(QEvent* event) {
    if (handleDragEvent(event))
        return true;
    return QWidget::event(event);
}

bool VMIconEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_popoverContent.get() && handleDragEvent(event))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool VMIconEditor::handleDragEvent(QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    // Entering and moving events are drop events too.
    auto* drop = static_cast<QDropEvent*>(event);
    const QMimeData* data = drop->mimeData();
    // Entering and moving only ask what is offered; calling handleIconDrop() for them would start
    // a read on every move.
    const bool taken =
        data && (type == QEvent::Drop ? handleIconDrop(*data) : iconDropItem(*data).has_value());
    if (taken) {
        // A copy, whatever the source proposes, so that it isn't told its file was moved away.
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
    } else {
        drop->ignore();
    }
    // True for a refusal as well: the event has been answered, and the default handling must not
    // get it.
    return true;
}

VMIconTile* VMIconEditor::makeTile(const char* name, QWidget* parent) {
    auto* tile = new VMIconTile(parent);
    tile->setObjectName(name);
    return tile;
}

// Runs at the first opening; later openings reuse the widget. It is made without a parent, so the
// unique_ptr owns it.
void VMIconEditor::makePopoverContent() {
    m_popoverContent = std::make_unique<QWidget>();
    m_popoverContent->setObjectName("iconEditor.popover");
    m_popoverContent->setAcceptDrops(true);
    // Drags over the popover go to its content, not to the editor; the filter answers them by the
    // same rules as the row.
    m_popoverContent->installEventFilter(this);
    auto* grid = new QGridLayout(m_popoverContent.get());
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setSpacing(spacing);
    int index = 0;
    for (const auto& preset : kit::allPresetIcons) {
        auto* tile = makeTile("iconEditor.presetTile", m_popoverContent.get());
        const QString resource = preset.resource;
        tile->setProperty("resource", resource);
        tile->setShowsBackground(false);
        if (auto image = kit::presetIconImage(resource))
            tile->showPicture(*image);
        // The name is captured by copy, as the loop's variable is gone by the time of a click. If
        // the image can't be loaded then, the click changes nothing.
        connect(tile, &VMIconTile::clicked, this, [this, resource] {
            const auto image = kit::presetIconImage(resource);
            if (!image)
                return;
            m_choice.choosePreset(resource, *image);
            closePopover();
            showChoice();
        });
        m_presetTiles.push_back(tile);
        // Four to a row: index 5 lands in row 1, column 1. After ten presets index is 10, which
        // puts the upload tile in row 2, column 2.
        grid->addWidget(tile, index / 4, index % 4);
        ++index;
    }
    auto* upload = makeTile("iconEditor.uploadTile", m_popoverContent.get());
    upload->showSymbol("square.and.arrow.up", "Upload");
    connect(upload, &VMIconTile::clicked, this, [this] {
        closePopover();
        selectIconFile();
    });
    grid->addWidget(upload, index / 4, index % 4);
}

void VMIconEditor::showPopover() {
    if (isPopoverShown())
        return;
    if (!m_popoverContent)
        makePopoverContent();
    // At the first opening the preset tiles have only just been made, after the last showChoice(),
    // so none is marked yet.
    showChoice();
    m_popover = new platform::Popover(m_popoverContent.get(), platform::PopoverBehavior::transient);
    m_popover->showRelativeTo(m_customTile);
}

void VMIconEditor::closePopover() {
    if (m_popover)
        m_popover->closePopover();
}

void VMIconEditor::selectIconFile() {
    // The panel may answer after the editor is gone, and self is null then. No file means a
    // cancelled panel: nothing is read and no signal is sent.
    QPointer<VMIconEditor> self(this);
    m_pickImage(this, kit::IconImage::openPanelOptions(), [self](std::optional<std::filesystem::path> file) {
        if (self && file)
            self->readPicture(*file);
    });
}

// The worker carries self along but never looks through it. The result goes back to the main
// queue, where self is checked and m_choice changed, so the choice and the tiles stay off the
// worker.
void VMIconEditor::readPicture(DropItem item) {
    QPointer<VMIconEditor> self(this);
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([self, item = std::move(item)] {
            auto picture = kit::IconImage::loadIcon(item);
            platform::DispatchQueue::main().async([self, picture = std::move(picture)] {
                if (self)
                    self->applyPicture(picture);
            });
        });
}

void VMIconEditor::applyPicture(const std::optional<QImage>& picture) {
    if (picture) {
        m_choice.choosePicture(*picture);
        showChoice();
    }
    // Sent after the choice is updated, so a listener sees the new picture. After a failed read
    // the choice is as it was and the value is false.
    emit pictureRead(picture.has_value());
}

// Copies the state of m_choice to the tiles, so it must follow every change to those fields.
void VMIconEditor::showChoice() {
    m_genericTile->setSelectedTile(m_choice.isGenericSelected());
    m_glassTile->setSelectedTile(m_choice.isGlassIconMode);
    m_appTile->setSelectedTile(m_choice.isAppIconMode);
    m_stackTile->setSelectedTile(m_choice.isDynamicIconMode);
    m_customTile->setSelectedTile(m_choice.isCustomSelected());
    m_customTile->setShowsBackground(!m_choice.customIcon);
    std::optional<QImage> preset;
    if (m_choice.selectedPresetIcon)
        preset = kit::presetIconImage(*m_choice.selectedPresetIcon);
    if (m_choice.customIcon && !m_choice.selectedPresetIcon)
        m_customTile->showPicture(*m_choice.customIcon);
    else if (preset)
        m_customTile->showPicture(*preset);
    else
        m_customTile->showSymbol("plus.square");
    // The list is empty until the popover is first built. With no preset selected the optional
    // equals no name, so every preset tile is cleared.
    for (auto* tile : m_presetTiles)
        tile->setSelectedTile(m_choice.selectedPresetIcon == tile->property("resource").toString());
}

}  // namespace pelko::app
