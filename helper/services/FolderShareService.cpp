// Entry names are formed from the whole list at every rebuild by the configuration builder's
// rule, so a folder keeps its guest name across the first rebuild and a generated name that
// another folder already has moves on to the next free number instead of displacing it.
#include "helper/services/FolderShareService.h"

#include "kit/bundle/SharedDirectoryKeys.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/DirectorySharingDevice.h"

#include <QLoggingCategory>

#include <algorithm>

namespace pelko::helper {

namespace {

// Keeps the list of host folders shared with the guest and hands a share built from it to the VM's
// file system device. addFolder, removeFolder and setReadOnly take the same path: they change a
// copy of the list, install it through setActiveFolders, which emits the signal, and call
// rebuildShare, which builds the whole share anew and sets it on m_vmQueue. start and stop only
// replace the list and emit the signal, without touching the device. A refused folder or unknown
// id leaves the list alone and emits nothing.
Q_LOGGING_CATEGORY(shareConsole, "pelkovm.folders.stdout")

void shareLog(const std::string& line) {
    // noquote keeps Qt from putting quotes around the line and escaping characters in it.
    qCInfo(shareConsole).noquote() << QString::fromStdString("[FolderShareService] " + platform::terminalSafeText(line));
}

// The share of every folder whose name can be a folder name in the guest; the others are logged.
std::shared_ptr<platform::MultipleDirectoryShare> makeShare(
    const std::vector<kit::SharedFolderConfig>& folders) {
    std::vector<std::string> paths;
    for (const auto& folder : folders)
        paths.push_back(folder.path);
    // names[i] belongs to folders[i]. Folders that are skipped below still take part in the
    // naming, so filtering them out beforehand would break the index match and could change the
    // names of others.
    const auto names = kit::sharedDirectoryKeys(paths);
    platform::MultipleDirectoryShare::Directories directories;
    for (std::size_t index = 0; index < folders.size(); ++index) {
        if (!platform::MultipleDirectoryShare::isValidName(names[index])) {
            shareLog("Skipped folder without a usable name: " + folders[index].path);
            continue;
        }
        directories.insert_or_assign(names[index],
                                     platform::SharedDirectory(folders[index].path, folders[index].readOnly));
    }
    return std::make_shared<platform::MultipleDirectoryShare>(std::move(directories));
}

}  // namespace

FolderShareService::FolderShareService(std::shared_ptr<platform::VirtualMachine> vm,
                                       std::shared_ptr<platform::DispatchQueue> queue, QObject* parent)
    : QObject(parent), m_virtualMachine(std::move(vm)), m_vmQueue(std::move(queue)) {}

void FolderShareService::start(std::vector<kit::SharedFolderConfig> folders) {
    // The list is taken as given: the checks of addFolder do not run here.
    setActiveFolders(std::move(folders));
    shareLog("Started with " + std::to_string(m_activeFolders.size()) + " folder(s)");
}

void FolderShareService::stop() {
    setActiveFolders({});
    shareLog("Stopped");
}

void FolderShareService::addFolder(const kit::SharedFolderConfig& folder) {
    // Only the path decides, compared as text, so the same path under a new id is refused.
    if (std::any_of(m_activeFolders.begin(), m_activeFolders.end(),
                    [&](const auto& active) { return active.path == folder.path; })) {
        shareLog("Folder already shared: " + folder.path);
        return;
    }
    // With an error code is_directory does not throw, so a path that cannot be examined is refused
    // just like a missing one.
    std::error_code error;
    if (!std::filesystem::is_directory(folder.path, error)) {
        shareLog("Path does not exist or is not a directory: " + folder.path);
        return;
    }
    auto folders = m_activeFolders;
    folders.push_back(folder);
    std::vector<std::string> paths;
    for (const auto& active : folders)
        paths.push_back(active.path);
    // The new folder is last in the list, so back() is its name, formed with the other folders
    // taken into account. Checking before the list is installed keeps out a folder that makeShare
    // would skip.
    if (const std::string name = kit::sharedDirectoryKeys(paths).back();
        !platform::MultipleDirectoryShare::isValidName(name)) {
        shareLog("Cannot share folder " + folder.path + ": '" + name +
                 "' cannot be a folder name in the guest");
        return;
    }
    setActiveFolders(std::move(folders));
    rebuildShare("Added folder: " + folder.path);
}

void FolderShareService::removeFolder(const QUuid& id) {
    const auto found = std::find_if(m_activeFolders.begin(), m_activeFolders.end(),
                                    [&](const auto& folder) { return folder.id == id; });
    if (found == m_activeFolders.end())
        return;
    // Copied now because setActiveFolders replaces the vector that found points into, and the log
    // line needs the path afterwards.
    const std::string path = found->path;
    auto folders = m_activeFolders;
    // found belongs to m_activeFolders, so its offset is applied to the copy: the third folder is
    // at begin() + 2 in both.
    folders.erase(folders.begin() + (found - m_activeFolders.begin()));
    setActiveFolders(std::move(folders));
    rebuildShare("Removed folder: " + path);
}

void FolderShareService::setReadOnly(const QUuid& id, bool readOnly) {
    const auto found = std::find_if(m_activeFolders.begin(), m_activeFolders.end(),
                                    [&](const auto& folder) { return folder.id == id; });
    if (found == m_activeFolders.end())
        return;
    auto folders = m_activeFolders;
    auto& changed = folders[static_cast<std::size_t>(found - m_activeFolders.begin())];
    changed.readOnly = readOnly;
    // changed refers into folders, which the next step moves from, so the path is copied first.
    const std::string path = changed.path;
    setActiveFolders(std::move(folders));
    rebuildShare(std::string("Set readOnly=") + (readOnly ? "true" : "false") + " for folder: " + path);
}

void FolderShareService::setActiveFolders(std::vector<kit::SharedFolderConfig> folders) {
    m_activeFolders = std::move(folders);
    // Emitted after the assignment, so a directly connected slot reads the new list. It runs
    // before the callers reach rebuildShare.
    emit activeFoldersChanged();
}

void FolderShareService::rebuildShare(const std::string& change) {
    // Built before anything is queued, so the block on m_vmQueue never reads m_activeFolders,
    // which may change meanwhile.
    const auto share = makeShare(m_activeFolders);
    const auto& devices = m_virtualMachine->directorySharingDevices();
    // Only the first device counts. An empty list and a first device of another type both end as
    // null, and then the change stays in the list and is logged without reaching a device.
    const auto device = devices.empty()
                            ? nullptr
                            : std::dynamic_pointer_cast<platform::VirtioFileSystemDevice>(devices.front());
    if (!device) {
        shareLog("No VZVirtioFileSystemDevice found on VM");
        shareLog(change);
        return;
    }
    // The change is told before the device step is queued, so its line always comes first.
    shareLog(change);
    // The block captures the two shared pointers and not this, so it can run after the service is
    // gone.
    m_vmQueue->async([device, share] {
        device->setShare(share);
        // Counts the entries of the share, so folders skipped by makeShare are not included.
        shareLog("Rebuilt share with " + std::to_string(share->directories().size()) + " folder(s)");
    });
}

}  // namespace pelko::helper
