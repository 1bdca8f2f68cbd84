#pragma once
// The icon editor of the edit sheet (its "Icon" row holds it): tiles for the generic icon, the
// three modes the helper draws live (glass, app, stack) and the VM's own picture, whose tile opens
// a popover of the ten presets and "Upload". Pictures come from an open panel or a drop onto the
// row or the popover; they are decoded on a worker under an allocation limit and scaled to the
// icon size. It edits the sheet's fields in place and stores nothing.

#include "app/library/VMIconChoice.h"
#include "kit/widgets/IconImage.h"
#include "platform/widgets/OpenPanel.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <vector>

class QMimeData;

namespace pelko::platform {
class Popover;
}

namespace pelko::app {

class VMIconTile;

class VMIconEditor : public QWidget {
    Q_OBJECT

public:
    // `choice` is the sheet's; it must outlive the editor. `pickImage` asks for a picture file.
    VMIconEditor(VMIconChoice& choice, platform::OpenPanel pickImage, QWidget* parent = nullptr);
    ~VMIconEditor() override;

    // The sheet replaced the fields (after loading): show them.
    void valueReplaced();
    bool isPopoverShown() const;
    // The preset popover's content, while it exists.
    QWidget* popoverContent() const { return m_popoverContent.get(); }

    // What a drop offers as a picture: the first item only, a file or image data. Nothing when
    // that item is no image, and the drop is refused.
    using DropItem = kit::IconImage::Source;
    static std::optional<DropItem> iconDropItem(const QMimeData& data);
    // Accepts or refuses at once; an accepted item is read on a worker.
    bool handleIconDrop(const QMimeData& data);

signals:
    // A picture from the panel or a drop was read: `applied` when it decoded and was chosen.
    void pictureRead(bool applied);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool handleDragEvent(QEvent* event);
    VMIconTile* makeTile(const char* name, QWidget* parent);
    void makePopoverContent();
    void showPopover();
    void closePopover();
    void selectIconFile();
    void readPicture(DropItem item);
    void applyPicture(const std::optional<QImage>& picture);
    void showChoice();

    VMIconChoice& m_choice;
    platform::OpenPanel m_pickImage;
    VMIconTile* m_genericTile;
    VMIconTile* m_glassTile;
    VMIconTile* m_appTile;
    VMIconTile* m_stackTile;
    VMIconTile* m_customTile;
    std::unique_ptr<QWidget> m_popoverContent;
    std::vector<VMIconTile*> m_presetTiles;
    QPointer<platform::Popover> m_popover;
};

}  // namespace pelko::app
