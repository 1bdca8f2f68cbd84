#pragma once
// The VM display of the helper window: keeps the keyboard focus on the VM (when clicked, when it
// enters its window and whenever the window becomes active, unless popovers asked it not to), and
// takes files and folders dragged from the host, which it hands to its FileTransferDelegate.

#include "helper/services/FileWithRelativePath.h"
#include "helper/ui/FileTransferDelegate.h"
#include "platform/display/VirtualMachineView.h"

#include <QPointer>

#include <filesystem>
#include <vector>

class QMimeData;

namespace pelko::helper {

class DropZoneOverlayView;

class FocusableVMView : public platform::VirtualMachineView {
    Q_OBJECT

public:
    explicit FocusableVMView(QWidget* parent = nullptr);
    ~FocusableVMView() override;

    // Not owned; the owner clears it before it goes away.
    FileTransferDelegate* fileTransferDelegate() const { return m_fileTransferDelegate; }
    void setFileTransferDelegate(FileTransferDelegate* delegate) { m_fileTransferDelegate = delegate; }

    // While set, the window becoming active leaves the focus where it is.
    bool suspendKeyboardCapture() const { return m_suspendKeyboardCapture; }
    void setSuspendKeyboardCapture(bool suspend) { m_suspendKeyboardCapture = suspend; }

    // The files of the dropped folders (hidden items skipped, each named by its folder's name,
    // "/" and its path inside the folder), then the loose files under their own names.
    static std::vector<FileWithRelativePath> enumerateFiles(
        const std::vector<std::filesystem::path>& folderURLs,
        const std::vector<std::filesystem::path>& fileURLs);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    static bool hasFileURLs(const QMimeData* mimeData);
    // Whether the drop was taken.
    bool performDragOperation(const QMimeData* mimeData);
    void concludeDragOperation();
    void showDropZone();
    void hideDropZone();
    void showShareOrCopyAlert(const std::vector<std::filesystem::path>& folderURLs,
                              const std::vector<std::filesystem::path>& fileURLs);
    void windowDidBecomeKey();

    FileTransferDelegate* m_fileTransferDelegate = nullptr;
    DropZoneOverlayView* m_dropZoneOverlay;
    bool m_isDragging = false;
    bool m_suspendKeyboardCapture = false;
    QPointer<QWidget> m_observedWindow;
};

}  // namespace pelko::helper
