// Reopening the window, and what the controller does with each decision of the VM view's drop
// zone: files sent to the guest, folders shared with it.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/common/HelperLog.h"
#include "helper/guest/PelkoClient.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/text/ByteText.h"

#include <QApplication>
#include <QUuid>

namespace pelko::helper {

void HelperAppDelegate::applicationShouldHandleReopen() {
    if (m_window) {
        // Also the window of a VM still starting, which is shown with its overlay before it runs.
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
        // An alert that waits on the window (the end's "Files Not Stored") comes forward with it.
        if (QWidget* alert = QApplication::activeModalWidget();
            alert && alert->parentWidget() == m_window.get()) {
            alert->raise();
            alert->activateWindow();
        }
    }
    if (HelperToolbar* toolbar = helperToolbar(); toolbar && toolbar->queuedFileCount() > 0)
        toolbar->showQueuedFilesPopover();
}

// ---- The drop zone's decisions

void HelperAppDelegate::fileTransferDidReceiveFiles(const std::vector<FileWithRelativePath>& files) {
    helperLog(QStringLiteral("PelkoVMHelper: Sending %1 file(s) to guest").arg(files.size()));
    if (m_services->fileTransferService())
        m_services->fileTransferService()->sendFiles(files);
}

void HelperAppDelegate::fileTransferDidRequestShareFolders(
    const std::vector<std::filesystem::path>& folders, bool readOnly,
    const std::vector<FileWithRelativePath>& copyFiles) {
    for (const auto& folder : folders) {
        if (m_services->folderShareService())
            m_services->folderShareService()->addFolder({QUuid::createUuid(), folder.string(), readOnly});
        helperLog(QStringLiteral("PelkoVMHelper: Shared folder via drag: %1")
                      .arg(platform::textOfBytes(folder.string())));
    }
    m_toolbarAdapter->updateSharedFolders();
    m_services->persistSharedFolders();
    if (m_services->client()) {
        const auto client = m_services->client();
        platform::DispatchQueue::main().async([client] {
            client->openPath("/Volumes/My Shared Files", [](platform::Result<void> result) {
                if (result.ok())
                    helperLog(QStringLiteral("PelkoVMHelper: Opened /Volumes/My Shared Files in guest"));
                else
                    helperLog(QStringLiteral("PelkoVMHelper: Failed to open shared files in guest: %1")
                                  .arg(platform::textOfBytes(result.errorMessage())));
            });
        });
    }
    if (!copyFiles.empty()) {
        helperLog(QStringLiteral("PelkoVMHelper: Sending %1 loose file(s) to guest").arg(copyFiles.size()));
        if (m_services->fileTransferService())
            m_services->fileTransferService()->sendFiles(copyFiles);
    }
}

}  // namespace pelko::helper
