// Reading the arguments never fails: a bundle that is not one surfaces when the start loads it.
#include "helper/runtime/LaunchArguments.h"

#include "kit/bundle/PathStandardization.h"

namespace pelko::helper {

LaunchArguments LaunchArguments::parse(const QStringList& arguments,
                                       const std::filesystem::path& ownApplicationURL) {
    LaunchArguments result;
    if (arguments.contains(QStringLiteral("--ui-testing"))) {
        result.isUITesting = true;
        return result;
    }
    const auto index = arguments.indexOf(QStringLiteral("--vm-bundle"));
    if (index >= 0 && index + 1 < arguments.size()) {
        result.vmBundlePath = kit::standardizedPath(arguments.at(index + 1).toStdString());
    } else {
        const std::filesystem::path application = kit::standardizedPath(ownApplicationURL.string());
        result.vmBundlePath = kit::standardizedPath(application.parent_path().parent_path().string());
    }
    result.bootToRecovery = arguments.contains(QStringLiteral("--recovery"));
    return result;
}

std::string LaunchArguments::vmName() const {
    return kit::lastPathComponentDeletingExtension(vmBundlePath);
}

}  // namespace pelko::helper
