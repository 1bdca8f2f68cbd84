// The controller's root folder, the bundle naming rules and the existence check.
#include "kit/bundle/VMController.h"

#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMError.h"

#include <QDir>

namespace pelko::kit {

namespace {

// Only the ASCII letters A to Z change; other bytes, including those of multi-byte UTF-8
// characters, pass through, so the result does not depend on the locale.
std::string lowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

}  // namespace

const std::string& VMController::bundleExtensionLowercased() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const std::string lower = lowercased(bundleExtension);
    return lower;
}

const std::string& VMController::legacyBundleExtensionLowercased() {
    static const std::string lower = lowercased(legacyBundleExtension);
    return lower;
}

std::filesystem::path VMController::defaultRootDirectory() {
    return std::filesystem::path(QDir::homePath().toStdString()) / "VMs";
}

VMController::VMController(std::filesystem::path rootDirectory) : m_rootDirectory(std::move(rootDirectory)) {}

std::string VMController::displayName(const std::filesystem::path& bundleURL) {
    std::string name = lastPathComponentDeletingExtension(bundleURL.string());
    return name.empty() ? lastPathComponent(bundleURL.string()) : name;
}

bool VMController::isSupportedBundleURL(const std::filesystem::path& url) {
    // Both sides of the comparison are in lower case, so "dev.PELKOVM" matches as well as
    // "dev.PelkoVM".
    const std::string extension = lowercased(pathExtension(url.string()));
    return extension == bundleExtensionLowercased() || extension == legacyBundleExtensionLowercased();
}

std::filesystem::path VMController::bundleURLForName(std::string_view name) const {
    // The extension is appended as text, not swapped in, so a name with a dot stays whole:
    // "mac.14" gives "mac.14.PelkoVM".
    return m_rootDirectory / (std::string(name) + "." + std::string(bundleExtension));
}

std::filesystem::path VMController::bundleURLForArgument(std::string_view nameOrPath) const {
    // These tests must precede the name lookup: "dev.PelkoVM" taken as a name would become
    // "<root>/dev.PelkoVM.PelkoVM".
    if (nameOrPath.find('/') != std::string_view::npos || nameOrPath.starts_with('~') ||
        isSupportedBundleURL(std::string(nameOrPath)))
        return standardizedAbsolutePath(nameOrPath);
    return bundleURLForName(nameOrPath);
}

VMFileLayout VMController::layoutForExistingBundle(const std::filesystem::path& bundleURL) const {
    // With an error code, a failed query makes is_directory return false instead of throwing, so
    // it ends in the same VMError as a missing bundle or a plain file.
    std::error_code error;
    if (!std::filesystem::is_directory(bundleURL, error))
        throw VMError("VM bundle '" + bundleURL.string() + "' does not exist.");
    return VMFileLayout(bundleURL);
}

}  // namespace pelko::kit
