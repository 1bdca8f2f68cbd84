// Deleting a VM moves its bundle to the user's Trash, from where it can still be recovered.
#include "kit/bundle/VMController.h"

#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/files/Trash.h"

namespace pelko::kit {

void VMController::moveVMToTrash(const std::filesystem::path& bundleURL) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    const std::string name = displayName(bundleURL);
    // A stale lock stays where it is and goes to the Trash with the bundle.
    if (const auto owner = readVMLockOwner(layout.pidFileURL()); owner && owner->isAlive()) {
        if (owner->isEmbedded())
            throw VMError("VM '" + name + "' is running inside PelkoVM. Stop it before deleting.");
        throw VMError("VM '" + name + "' is running. Stop it before deleting.");
    }
    try {
        platform::moveToTrash(bundleURL);
    } catch (const std::filesystem::filesystem_error& failure) {
        throw VMError("Failed to move VM to Trash: " +
                      std::string(FileSystemError("move to the Trash", bundleURL, failure.code()).what()));
    }
}

void VMController::moveVMToTrashForName(std::string_view name) const {
    moveVMToTrash(bundleURLForName(name));
}

}  // namespace pelko::kit
