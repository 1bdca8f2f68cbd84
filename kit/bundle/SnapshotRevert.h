#pragma once
// Putting a snapshot's files in place of a bundle's as one StagedBundleChange, so that a revert
// cut short at any moment (a kill, a full disk, a power cut) leaves the VM as it was or as the
// snapshot was, never a mix. Its folder is "<bundle>/.revert-temp-<UUID>/".

#include "kit/bundle/VMFileLayout.h"

#include <filesystem>
#include <functional>

namespace pelko::kit {

// Reverts the bundle to the snapshot folder `snapshotURL`, whose five files must all be there.
// `confirmStopped` runs under the bundle's folder lock just before the commit and throws to call
// the revert off (a VM that started meanwhile). Errors before the commit leave the bundle as it
// was; errors after it are finished by the next finishInterruptedBundleChanges.
void revertToSnapshot(const VMFileLayout& layout, const std::filesystem::path& snapshotURL,
                      const std::function<void()>& confirmStopped);

}  // namespace pelko::kit
