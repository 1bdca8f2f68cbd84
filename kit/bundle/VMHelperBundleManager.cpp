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

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void removeIfPresent(const fs::path& path) {
    if (!itemExists(path))
        return;
    std::error_code error;
    fs::remove_all(path, error);
    if (error)
        throw FileSystemError("remove", path, error);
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
    std::error_code error;
    fs::create_directories(paths.folder, error);
    if (error)
        throw FileSystemError("create the folder", paths.folder, error);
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
    std::error_code error;
    if (fs::exists(paths.finalCopy, error))
        return paths.finalCopy;
    if (fs::exists(paths.stagingCopy, error))
        return paths.stagingCopy;
    return std::nullopt;
}

bool VMHelperBundleManager::helperAppExists(const fs::path& vmBundleURL) const {
    return helperAppURL(vmBundleURL).has_value();
}

void VMHelperBundleManager::removeHelperApp(const fs::path& vmBundleURL) const {
    const HelperPaths paths = helperPaths(vmBundleURL);
    removeIfPresent(paths.finalCopy);
    removeIfPresent(paths.stagingCopy);
    std::error_code error;
    if (!fs::exists(paths.folder, error))
        return;
    const bool empty = fs::is_empty(paths.folder, error);
    if (!error && empty)
        fs::remove(paths.folder, error);
}

void VMHelperBundleManager::copyPelkoToolsDMG(const fs::path& folder) const {
    const auto image = m_mainBundle.urlForResource("PelkoTools", "dmg");
    if (!image)
        return;
    const fs::path target = folder / toolsImageName;
    std::error_code ignored;
    if (itemExists(target))
        fs::remove_all(target, ignored);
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
