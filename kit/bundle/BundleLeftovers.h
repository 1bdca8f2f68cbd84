#pragma once
// What operations cut short leave in a bundle, settled before its record is used: the folder of a
// staged change (StagedBundleChange) and the temporaries of atomic writes (writeFileAtomically).

#include "kit/bundle/VMFileLayout.h"

#include <filesystem>

namespace pelko::kit {

// Whether one listing of the bundle names something the clean-ups act on, or the bundle cannot be
// listed (the clean-ups then decide). Other hidden entries, such as the working folder a VM's disk
// keeps beside it once the VM has run, are no leftovers.
bool bundleMayHoldLeftovers(const std::filesystem::path& bundle);

// Finishes the changes and removes the temporaries cut short, when bundleMayHoldLeftovers says
// there may be any: each clean-up lists the bundle again, and a library of a thousand VMs is read
// at every start. FileSystemError when finishing a change fails.
void settleBundleLeftovers(const VMFileLayout& layout);

}  // namespace pelko::kit
