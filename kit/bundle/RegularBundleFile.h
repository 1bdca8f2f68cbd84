#pragma once
// A bundle comes from outside (shared, copied, dropped on the library), so the files a machine runs
// on are used only as regular files in the bundle's own folder: a link to a file elsewhere, a
// folder or a FIFO in their place is refused before anything is written.

#include "kit/bundle/VMFileLayout.h"

#include <filesystem>
#include <string_view>

namespace pelko::kit {

// VMError "The VM's <role> <url> is not a regular file inside its bundle." when something is at
// `url` (an entry directly in the bundle folder) that is not a regular file; a link is judged as
// itself, never by its target. Nothing there passes: the file's reader says it is missing.
void requireRegularBundleFile(const std::filesystem::path& url, std::string_view role);

// The same for the files a machine runs on: the disk, the auxiliary storage, the hardware model,
// the machine identifier and the saved state. The disk, which the machine writes in place, must
// moreover have no other name: VMError "The VM's disk <url> has another name (a hard link), which
// writing it would change too."
void requireRegularMachineFiles(const VMFileLayout& layout);

}  // namespace pelko::kit
