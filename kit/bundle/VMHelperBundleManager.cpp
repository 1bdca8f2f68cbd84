// The copy is assembled under a fixed staging name and renamed into place last, so a copy under
// the VM's name is always complete.
#include "kit/bundle/VMHelperBundleManager.h"

#include "kit/bundle/FileMove.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMFileLayout.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileCopier.h"

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

struct HelperPaths {
    fs::path folder;
    fs::path finalCopy;
    fs::path stagingCopy;
};

// No fallback to the whole component for an empty name: the paths follow the URL as given.
HelperPaths helperPaths(const fs::path& vmBundleURL) {
    const VMFileLayout layout(vmBundleURL);
    const std::string vmName = lastPathComponentDeletingExtension(vmBundleURL.string());
    return {layout.helperDirectoryURL(), layout.helperAppURL(vmName),
            layout.helperDirectoryURL() / VMHelperBundleManager::helperApplicationName};
}

// A folder, not a link to one: only then is what lies below it in the bundle.
bool isOwnFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

// "Helper" as a folder of the bundle's own. The bundle comes from outside: a link in its place
// (to a folder elsewhere, whose items the copy would replace) or a file is removed as it stands,
// never followed, and a real folder made; checked again right before the copy goes in.
void makeOwnFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error)
        throw FileSystemError("create the folder", folder.parent_path(), error);
    if (!openFolder(folder.parent_path()).makeFolder(folder.filename().string(), 0777))
        throw FileSystemError::fromErrno("create the folder", folder);
}

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Removed as it stands, however deep a tree of someone else's making goes (FolderTreeWalk).
void removeIfPresent(const fs::path& path) {
    if (itemExists(path))
        removeEntry(openFolder(path.parent_path()), path.filename().string());
}

}  // namespace

std::optional<fs::path> VMHelperBundleManager::findHelperInMainBundle() {
    return findHelper(MainBundle::current());
}

std::optional<fs::path> VMHelperBundleManager::findHelper(const MainBundle& mainBundle) {
    const fs::path helper =
        mainBundle.bundleURL() / "Contents" / "PlugIns" / "Helpers" / helperApplicationName;
    std::error_code error;
    if (fs::exists(helper, error))
        return helper;
    return std::nullopt;
}

fs::path VMHelperBundleManager::copyHelperApp(const fs::path& vmBundleURL,
                                              const fs::path& sourceHelperAppURL) const {
    const HelperPaths paths = helperPaths(vmBundleURL);
    makeOwnFolder(paths.folder);
    removeIfPresent(paths.finalCopy);
    removeIfPresent(paths.stagingCopy);
    copyItem(sourceHelperAppURL, paths.stagingCopy);
    stripExtendedAttributes(paths.stagingCopy);
    copyPelkoToolsDMG(paths.folder);
    moveItem(paths.stagingCopy, paths.finalCopy);
    return paths.finalCopy;
}

std::optional<fs::path> VMHelperBundleManager::helperAppURL(const fs::path& vmBundleURL) const {
    const HelperPaths paths = helperPaths(vmBundleURL);
    if (!isOwnFolder(paths.folder))
        return std::nullopt;
    if (isOwnFolder(paths.finalCopy))
        return paths.finalCopy;
    if (isOwnFolder(paths.stagingCopy))
        return paths.stagingCopy;
    return std::nullopt;
}

bool VMHelperBundleManager::helperAppExists(const fs::path& vmBundleURL) const {
    return helperAppURL(vmBundleURL).has_value();
}

void VMHelperBundleManager::removeHelperApp(const fs::path& vmBundleURL) const {
    const HelperPaths paths = helperPaths(vmBundleURL);
    // A link in the folder's place leads out of the bundle: nothing there is a copy of ours.
    if (!isOwnFolder(paths.folder))
        return;
    removeIfPresent(paths.finalCopy);
    removeIfPresent(paths.stagingCopy);
    std::error_code error;
    const bool empty = fs::is_empty(paths.folder, error);
    if (!error && empty)
        fs::remove(paths.folder, error);
}

void VMHelperBundleManager::copyPelkoToolsDMG(const fs::path& folder) const {
    const auto image = m_mainBundle.urlForResource("PelkoTools", "dmg");
    if (!image)
        return;
    const fs::path target = folder / toolsImageName;
    if (const auto helperFolder = platform::OpenFolder::open(folder))
        helperFolder->remove(toolsImageName);
    try {
        platform::copyItem(*image, target);
    } catch (const std::exception&) {
        // The helper runs without the tools disk.
    }
}

void VMHelperBundleManager::stripExtendedAttributes(const fs::path& applicationURL) {
    try {
        platform::removeExtendedAttributesRecursively(applicationURL);
    } catch (const std::exception&) {
        // Attributes left on the copy do not stop it from running.
    }
}

}  // namespace pelko::kit
