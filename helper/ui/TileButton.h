#pragma once
// The square tile of the icon chooser, for modes and pictures alike. It draws only its own
// background (a rounded base, the dashed border of an empty image well, the drop ring, the
// selection ring) and, on picture tiles, takes a dropped picture, decodes it on a worker and
// hands it on.

#include "kit/widgets/IconImage.h"

#include <QAbstractButton>
#include <QImage>

#include <functional>
#include <optional>

class QMimeData;

namespace pelko::helper {

class TileButton : public QAbstractButton {
    Q_OBJECT

public:
    using DropHandler = std::function<void(int slot, const QImage& image)>;

    explicit TileButton(QWidget* parent = nullptr);

    bool isSelectedTile() const { return m_isSelectedTile; }
    void setSelectedTile(bool selected);
    bool isImageWell() const { return m_isImageWell; }
    void setImageWell(bool imageWell);
    bool isDragHighlighted() const { return m_isDragHighlighted; }
    int slotIndex() const { return m_slotIndex; }
    void setSlotIndex(int slot) { m_slotIndex = slot; }
    // Picture tiles take drops once this is set; it is called on the main thread once the
    // dropped picture has decoded (never for one that does not).
    void setOnDrop(DropHandler onDrop);

    // Where the picture a drag carries comes from, told by type without decoding it: the first
    // image file among its files (and only that one), or else picture data on the pasteboard.
    static std::optional<kit::IconImage::Source> pictureInDrag(const QMimeData& data);

    QSize sizeHint() const override { return size(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setDragHighlighted(bool highlighted);

    bool m_isSelectedTile = false;
    bool m_isImageWell = false;
    bool m_isDragHighlighted = false;
    int m_slotIndex = -1;
    DropHandler m_onDrop;
};

}  // namespace pelko::helper
