#pragma once
// Live shared folders of the running VM: the list of host folders shared with the guest, and
// for every change a new share built from the whole list and put on the VM's virtio file-system
// device, so that the guest sees the change at once. Saving the list is the owner's affair.

#include "kit/bundle/SharedFolderConfig.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/virt/VirtualMachine.h"

#include <QObject>
#include <QUuid>

#include <memory>
#include <string>
#include <vector>

namespace pelko::helper {

class FolderShareService : public QObject {
    Q_OBJECT

public:
    FolderShareService(std::shared_ptr<platform::VirtualMachine> vm,
                       std::shared_ptr<platform::DispatchQueue> queue, QObject* parent = nullptr);

    // The folders the VM was configured with; the device is not touched.
    void start(std::vector<kit::SharedFolderConfig> folders);
    // Forgets the list; the device keeps its last share.
    void stop();
    // Refusals (a path already shared, not a folder, no usable name) are log lines only.
    void addFolder(const kit::SharedFolderConfig& folder);
    void removeFolder(const QUuid& id);
    void setReadOnly(const QUuid& id, bool readOnly);

    const std::vector<kit::SharedFolderConfig>& activeFolders() const { return m_activeFolders; }

signals:
    void activeFoldersChanged();

private:
    void setActiveFolders(std::vector<kit::SharedFolderConfig> folders);
    // Puts a share of the whole list on the device, on the VM's queue; logs the change that
    // caused it.
    void rebuildShare(const std::string& change);

    const std::shared_ptr<platform::VirtualMachine> m_virtualMachine;
    const std::shared_ptr<platform::DispatchQueue> m_vmQueue;
    std::vector<kit::SharedFolderConfig> m_activeFolders;
};

}  // namespace pelko::helper
