#pragma once
// Putting new files in place of some of a bundle's at once, so that a change cut short at any
// moment (a kill, a full disk, a power cut) leaves the bundle as it was or as after, never a mix:
// a snapshot revert, an installation.
//
// A change works in "<bundle>/<prefix><UUID>/": it first makes its files in "staged/" and flushes
// them while the bundle is untouched; then it writes the marker "committed"; then it renames the
// staged files over the bundle's, whatever stands there (a folder in a damaged bundle included; a
// revert also drops the saved state), and removes the folder.
// So the rule for a folder left behind is fixed by the marker: with it, the change is finished;
// without it, the folder goes and the bundle stays.

#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/WorkFolder.h"

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

namespace pelko::kit {

// The files a change may put in place (those a snapshot holds), always handled in this order.
inline constexpr std::array<const char*, 5> snapshotFiles = {"config.json", "disk.img", "HardwareModel.bin",
                                                             "MachineIdentifier.bin", "AuxiliaryStorage.bin"};

class StagedBundleChange {
public:
    enum class Kind { snapshotRevert, installation };

    // Makes and locks the change's folder with an empty "staged/"; FileSystemError when it cannot.
    StagedBundleChange(VMFileLayout layout, Kind kind);
    // The folder of a change that was not committed goes, and the bundle stays as it was.
    ~StagedBundleChange();
    StagedBundleChange(const StagedBundleChange&) = delete;
    StagedBundleChange& operator=(const StagedBundleChange&) = delete;

    // Where the change makes its version of the bundle file `name` (one of snapshotFiles).
    std::filesystem::path stagedURL(std::string_view name) const;

    // Flushes the staged folder, runs `confirmStopped` under the bundle's folder lock (it throws
    // to call the change off: a VM that started meanwhile), commits, and puts the staged files in
    // place. Errors before the commit leave the bundle as it was; errors after it are finished by
    // the next finishInterruptedBundleChanges.
    void commit(const std::function<void()>& confirmStopped);

private:
    VMFileLayout m_layout;
    Kind m_kind;
    WorkFolder m_folder;
    bool m_committed = false;
};

// Finishes each change of this bundle that was cut short and that no live process still runs:
// forward when it was committed, else back. FileSystemError when a step fails; the folder then
// stays for the next try.
void finishInterruptedBundleChanges(const VMFileLayout& layout);
// Whether a bundle entry's name starts as a change's folder does, the only names
// finishInterruptedBundleChanges looks at.
bool isBundleChangeFolderName(std::string_view name);

}  // namespace pelko::kit
