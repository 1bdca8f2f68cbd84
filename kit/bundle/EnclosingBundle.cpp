// The outermost folder with the bundle extension above the path, as written and as resolved.
#include "kit/bundle/EnclosingBundle.h"

#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMError.h"

#include <optional>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

// Builds the prefix from the root downwards, so the first match is the outermost:
// "/a/X.PelkoVM/Y.PelkoVM" gives "/a/X.PelkoVM".
std::optional<fs::path> outermostBundle(const fs::path& folder) {
    fs::path prefix;
    for (const fs::path& component : folder) {
        prefix /= component;
        if (VMController::isSupportedBundleURL(component))
            return prefix;
    }
    return std::nullopt;
}

}  // namespace

void refuseBundleInsideBundle(const fs::path& bundleURL) {
    const fs::path path = standardizedAbsolutePath(bundleURL.string());
    // Starts from the parent, so the extension of the path's own last name does not count.
    std::optional<fs::path> outer = outermostBundle(path.parent_path());
    if (!outer) {
        std::error_code error;
        // weakly_canonical resolves the leading folders that exist and appends the rest, so
        // folders yet to be made are no obstacle. It runs only when the written path shows no
        // bundle.
        const fs::path resolved = fs::weakly_canonical(path.parent_path(), error);
        if (!error)
            outer = outermostBundle(resolved);
    }
    if (outer)
        throw VMError("The path " + path.string() + " is inside the VM bundle " + outer->string() + ".");
}

}  // namespace pelko::kit
