// Renaming a VM: its name is its bundle's file name, so a rename is a move of the bundle and of
// the helper copy named after it.
#include "kit/bundle/VMController.h"

#include "kit/bundle/EnclosingBundle.h"
#include "kit/bundle/FileMove.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/VMNameRule.h"

namespace pelko::kit {

namespace fs = std::filesystem;

fs::path VMController::renameVM(const fs::path& bundleURL, std::string_view newName) const {
    const std::string name = validatedVMName(newName);
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    const std::string oldName = displayName(bundleURL);
    if (liveVMLockOwner(layout.pidFileURL()))
        throw VMError("VM '" + oldName + "' is running. Stop it before renaming.");

    const fs::path target = siblingBundleURL(bundleURL, name);
    refuseBundleInsideBundle(target);
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error)))
        throw VMError("A VM named '" + name + "' already exists at that location.");
    moveItem(bundleURL, target);

    const VMFileLayout moved(target);
    const fs::path oldHelper = moved.helperAppURL(oldName);
    const fs::path newHelper = moved.helperAppURL(name);
    // A "Helper" that is a link leads out of the bundle: what is there is no copy of this VM's.
    if (oldHelper != newHelper && fs::is_directory(fs::symlink_status(moved.helperDirectoryURL(), error)) &&
        fs::exists(fs::symlink_status(oldHelper, error)))
        moveItem(oldHelper, newHelper);
    return target;
}

}  // namespace pelko::kit
