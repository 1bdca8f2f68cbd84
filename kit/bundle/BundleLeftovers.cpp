#include "kit/bundle/BundleLeftovers.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/StagedBundleChange.h"

namespace pelko::kit {

bool bundleMayHoldLeftovers(const std::filesystem::path& bundle) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(bundle, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (isBundleChangeFolderName(name) || isWriteTemporaryName(name))
            return true;
    }
    return bool(error);
}

void settleBundleLeftovers(const VMFileLayout& layout) {
    if (!bundleMayHoldLeftovers(layout.bundleURL()))
        return;
    finishInterruptedBundleChanges(layout);
    removeAbandonedWriteTemporaries(layout.bundleURL());
}

}  // namespace pelko::kit
