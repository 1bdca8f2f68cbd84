// Focus handling, drag feedback and the drop itself. A drop with folders asks, modally and from
// within the drop, whether to share them with the guest or to copy their files.
#include "helper/ui/FocusableVMView.h"

#include "helper/common/HelperLog.h"
#include "helper/ui/AlertRunner.h"
#include "helper/ui/DropZoneOverlayView.h"
#include "helper/ui/FadeDurations.h"
#include "helper/ui/HelperWindow.h"
#include "platform/widgets/WidgetFade.h"

#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

namespace pelko::helper {

namespace {

// Depth first, names in order, hidden entries and everything below them left out; symbolic
// links are listed, never followed into.
void appendRegularFiles(const QDir& folder, const QString& prefix, std::vector<FileWithRelativePath>& out) {
    const auto entries = folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                                              QDir::Name | QDir::DirsLast);
    for (const QFileInfo& entry : entries) {
        // For a dropped folder a with sub/x.txt in it, the file is listed as a/sub/x.txt.
        const QString relative = prefix + "/" + entry.fileName();
        // QFileInfo looks through links: a link to a file counts as a file and is added, a link to
        // a folder is neither entered nor added, so a link back to a parent cannot cause endless
        // recursion.
        if (entry.isDir() && !entry.isSymLink()) {
            appendRegularFiles(QDir(entry.filePath()), relative, out);
        } else if (entry.isFile()) {  // a FIFO, socket or device would block its upload
            out.push_back({entry.filePath().toStdString(), relative.toStdString()});
        }
    }
}

QString folderCountText(std::size_t count) {
    return count == 1 ? QStringLiteral("a folder") : QStringLiteral("%1 folders").arg(count);
}

}  // namespace

FocusableVMView::FocusableVMView(QWidget* parent)
    : platform::VirtualMachineView(parent), m_dropZoneOverlay(new DropZoneOverlayView(this)) {
    // Without this Qt delivers no drag or drop events to the view.
    setAcceptDrops(true);
    m_dropZoneOverlay->setObjectName("dropZoneOverlay");
    m_dropZoneOverlay->hide();
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout keeps the overlay as large as the view through every resize.
    layout->addWidget(m_dropZoneOverlay, 0, 0);
}

FocusableVMView::~FocusableVMView() {
    if (m_observedWindow)
        m_observedWindow->removeEventFilter(this);
}

// Folders come first, each file under a path that starts with the folder's name, then the loose
// files under their bare names. A path that is no folder, or a folder without listable files, adds
// nothing, so the result can be empty.
std::vector<FileWithRelativePath> FocusableVMView::enumerateFiles(
    const std::vector<std::filesystem::path>& folderURLs,
    const std::vector<std::filesystem::path>& fileURLs) {
    std::vector<FileWithRelativePath> files;
    for (const auto& folder : folderURLs) {
        const QFileInfo info(QString::fromStdString(folder.string()));
        if (!info.isDir())
            continue;
        appendRegularFiles(QDir(info.absoluteFilePath()), info.fileName(), files);
    }
    for (const auto& file : fileURLs)
        files.push_back({file, QFileInfo(QString::fromStdString(file.string())).fileName().toStdString()});
    return files;
}

bool FocusableVMView::event(QEvent* event) {
    // Left to the window's shortcuts even while the guest takes every other key, so that full
    // screen can always be left the way it was entered.
    if (event->type() == QEvent::ShortcutOverride &&
        static_cast<QKeyEvent*>(event)->keyCombination() == HelperWindow::fullScreenKey) {
        // If the event were accepted, Qt would deliver the key to this view as an ordinary press
        // instead of triggering the shortcut.
        event->ignore();
        return false;
    }
    return VirtualMachineView::event(event);
}

bool FocusableVMView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_observedWindow && event->type() == QEvent::WindowActivate)
        windowDidBecomeKey();
    return platform::VirtualMachineView::eventFilter(watched, event);
}

void FocusableVMView::windowDidBecomeKey() {
    // The flag holds back only this automatic focus on activation; a click takes the focus
    // regardless.
    if (!m_suspendKeyboardCapture)
        setFocus(Qt::ActiveWindowFocusReason);
}

void FocusableVMView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    platform::VirtualMachineView::mousePressEvent(event);
}

void FocusableVMView::showEvent(QShowEvent* event) {
    platform::VirtualMachineView::showEvent(event);
    QWidget* topLevel = window();
    // Being shown again in the same window changes nothing, not even the focus.
    if (topLevel == m_observedWindow)
        return;
    if (m_observedWindow)
        m_observedWindow->removeEventFilter(this);
    m_observedWindow = topLevel;
    topLevel->installEventFilter(this);
    // Runs from the event loop once the show is done; with this view as context it is dropped if
    // the view goes first.
    QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
}

bool FocusableVMView::hasFileURLs(const QMimeData* mimeData) {
    if (!mimeData || !mimeData->hasUrls())
        return false;
    // One local file among the URLs is enough; performDragOperation() skips the others.
    for (const QUrl& url : mimeData->urls())
        if (url.isLocalFile())
            return true;
    return false;
}

void FocusableVMView::showDropZone() {
    m_dropZoneOverlay->show();
    m_dropZoneOverlay->raise();
    // Brings back full opacity, which the fade in hideDropZone() takes down to 0.
    platform::WidgetFade::setOpacity(m_dropZoneOverlay, 1.0);
}

void FocusableVMView::hideDropZone() {
    // The fade outlasts this call, and the overlay may be gone by its end. Hiding waits for that
    // end, as a hidden overlay would show no fade.
    QPointer<DropZoneOverlayView> overlay = m_dropZoneOverlay;
    platform::WidgetFade::animate(m_dropZoneOverlay, 0.0, overlayFadeDuration, [overlay] {
        if (overlay)
            overlay->hide();
    });
}

void FocusableVMView::dragEnterEvent(QDragEnterEvent* event) {
    if (!hasFileURLs(event->mimeData())) {
        event->ignore();
        return;
    }
    m_isDragging = true;
    showDropZone();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FocusableVMView::dragMoveEvent(QDragMoveEvent* event) {
    // A fade-out of an earlier drag may just have hidden the overlay.
    if (m_isDragging && m_dropZoneOverlay->isHidden())
        showDropZone();
    if (hasFileURLs(event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FocusableVMView::dragLeaveEvent(QDragLeaveEvent* event) {
    concludeDragOperation();
    event->accept();
}

void FocusableVMView::dropEvent(QDropEvent* event) {
    const bool taken = performDragOperation(event->mimeData());
    concludeDragOperation();
    if (taken) {
        // Set to copy even where the source proposed a move, after which it might delete the
        // originals.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FocusableVMView::concludeDragOperation() {
    m_isDragging = false;
    hideDropZone();
}

bool FocusableVMView::performDragOperation(const QMimeData* mimeData) {
    // Done here and not only in concludeDragOperation(), because the question about folders
    // blocks: the overlay would otherwise stay at full opacity until it was answered.
    m_isDragging = false;
    hideDropZone();
    if (!hasFileURLs(mimeData))
        return false;

    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : mimeData->urls()) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo info(url.toLocalFile());
        // Paths that do not exist are left out; if nothing remains, the drop is refused.
        if (!info.exists())
            continue;
        (info.isDir() ? folders : files).push_back(info.absoluteFilePath().toStdString());
    }

    // A single folder is enough to ask, and the loose files go along with the answer. The drop
    // counts as taken whatever is chosen, even Cancel.
    if (!folders.empty()) {
        showShareOrCopyAlert(folders, files);
        return true;
    }
    if (files.empty())
        return false;
    const auto transfer = enumerateFiles({}, files);
    if (transfer.empty())
        return false;
    helperLog(QStringLiteral("PelkoVMHelper: Dropping %1 file(s)").arg(transfer.size()));
    if (m_fileTransferDelegate)
        m_fileTransferDelegate->fileTransferDidReceiveFiles(transfer);
    return true;
}

void FocusableVMView::showShareOrCopyAlert(const std::vector<std::filesystem::path>& folderURLs,
                                           const std::vector<std::filesystem::path>& fileURLs) {
    QStringList names;
    for (const auto& folder : folderURLs)
        names << QFileInfo(QString::fromStdString(folder.string())).fileName();

    QMessageBox alert(QMessageBox::Information, QStringLiteral("Share or Copy?"),
                      QStringLiteral("Share or Copy?"), QMessageBox::NoButton, window());
    alert.setObjectName("shareOrCopyAlert");
    // Both values go into one arg() call, so a folder name that happens to contain %2 is not
    // itself replaced.
    alert.setInformativeText(
        QStringLiteral("You dropped %1 (%2).\n\nShare mounts the folder in the guest for "
                       "direct access.\nCopy sends individual files to the guest.")
            .arg(folderCountText(folderURLs.size()), names.join(", ")));
    // The box passes to the alert with setCheckBox(), so it has to be read while the alert exists.
    auto* readOnly = new QCheckBox(QStringLiteral("Read only"));
    readOnly->setChecked(true);
    alert.setCheckBox(readOnly);
    QPushButton* share = alert.addButton(QStringLiteral("Share"), QMessageBox::AcceptRole);
    QPushButton* copy = alert.addButton(QStringLiteral("Copy"), QMessageBox::ActionRole);
    QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return shares, read-only as preset; Escape cancels.
    alert.setDefaultButton(share);
    alert.setEscapeButton(cancel);
    QAbstractButton* answer = AlertRunner::run(alert);
    // The answer is compared by pointer; Cancel matches neither branch and sends nothing.
    if (answer == copy) {
        // The folders are walked only now, so the other answers cost no reading of large trees.
        const auto transfer = enumerateFiles(folderURLs, fileURLs);
        if (transfer.empty())
            return;
        helperLog(QStringLiteral("PelkoVMHelper: Copying %1 file(s)").arg(transfer.size()));
        if (m_fileTransferDelegate)
            m_fileTransferDelegate->fileTransferDidReceiveFiles(transfer);
    } else if (answer == share) {
        const bool isReadOnly = readOnly->isChecked();
        // No folders are passed, since those are shared rather than copied. The list may be empty
        // and is handed on all the same.
        const auto looseFiles = enumerateFiles({}, fileURLs);
        helperLog(
            QStringLiteral("PelkoVMHelper: Sharing %1 folder(s) (readOnly=%2), copying %3 loose file(s)")
                .arg(folderURLs.size())
                .arg(isReadOnly ? "true" : "false")
                .arg(looseFiles.size()));
        if (m_fileTransferDelegate)
            m_fileTransferDelegate->fileTransferDidRequestShareFolders(folderURLs, isReadOnly, looseFiles);
    }
}

}  // namespace pelko::helper
