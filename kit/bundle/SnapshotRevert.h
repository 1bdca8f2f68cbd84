#pragma once
// Putting a snapshot's files in place of a bundle's so that a revert cut short at any moment (a
// kill, a full disk, a power cut) leaves the VM as it was or as the snapshot was, never a mix.
//
// A revert works in "<bundle>/.revert-temp-<UUID>/": it first copies the snapshot's files (and
// the record as it will be stored) into "staged/" and flushes them, while the bundle is untouched;
// then it writes the marker "committed"; then it renames the staged files over the bundle's,
// drops the saved state and removes the folder. So the rule for a folder left behind is fixed by
// the marker: with it, the revert is finished; without it, the folder goes and the bundle stays.

#include "kit/bundle/VMFileLayout.h"

#include <array>
#include <filesystem>
#include <functional>

namespace pelko::kit {

// The files a snapshot holds, always handled in this order.
inline constexpr std::array<const char*, 5> snapshotFiles = {"config.json", "disk.img", "HardwareModel.bin",
                                                             "MachineIdentifier.bin", "AuxiliaryStorage.bin"};

// Reverts the bundle to the snapshot folder `snapshotURL`, whose five files must all be there.
// `confirmStopped` runs under the bundle's folder lock just before the commit and throws to call
// the revert off (a VM that started meanwhile). Errors before the commit leave the bundle as it
// was; errors after it are finished by the next finishInterruptedReverts.
void revertToSnapshot(const VMFileLayout& layout, const std::filesystem::path& snapshotURL,
                      const std::function<void()>& confirmStopped);

// Finishes each revert of this bundle that was cut short and that no live process still runs:
// forward when it was committed, else back. FileSystemError when a step fails; the folder then
// stays for the next try.
void finishInterruptedReverts(const VMFileLayout& layout);

}  // namespace pelko::kit
