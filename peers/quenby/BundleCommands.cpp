// Argument handling of quenby's bundle commands; each is one call into VMController and the
// lines it prints.
#include "peers/quenby/BundleCommands.h"

#include <iostream>
#include <string>

namespace pelko::quenby {

using kit::VMController;

const char* const bundleCommandsUsage =
    "  rename NAME|PATH NEW-NAME\n"
    "                       give a stopped VM a new name\n"
    "  clone NAME|PATH NEW-NAME\n"
    "                       a new VM from an installed, stopped one; the disk is cloned\n"
    "                       copy-on-write, so the library folder must be on a volume that can\n"
    "  delete NAME|PATH     move a VM that is not running to the Trash\n"
    "  snapshot create|revert|delete NAME|PATH SNAPSHOT\n"
    "                       take, go back to or remove a snapshot of a stopped VM\n"
    "  snapshot list NAME|PATH\n"
    "                       the snapshots of a VM\n"
    "  discard-suspend NAME|PATH\n"
    "                       forget a suspended VM's saved state so that it boots fresh\n";

namespace {

int wrongArguments(std::string_view command) {
    std::cerr << "Wrong number of arguments for '" << command << "'.\n" << bundleCommandsUsage;
    return 1;
}

}  // namespace

bool isBundleCommand(std::string_view command) {
    return command == "rename" || command == "clone" || command == "delete" || command == "snapshot" ||
           command == "discard-suspend";
}

int bundleCommand(const VMController& controller, std::string_view command,
                  const std::vector<std::string_view>& arguments) {
    const auto bundle = [&](std::size_t index) {
        return controller.bundleURLForArgument(arguments.at(index));
    };

    if (command == "rename" || command == "clone") {
        if (arguments.size() != 2)
            return wrongArguments(command);
        const auto source = bundle(0);
        const std::string name = VMController::displayName(source);
        if (command == "rename") {
            const auto renamed = controller.renameVM(source, arguments[1]);
            std::cout << "Renamed VM '" << name << "' to '" << VMController::displayName(renamed) << "' at "
                      << renamed.string() << ".\n";
        } else {
            const auto clone = controller.cloneVM(source, arguments[1]);
            std::cout << "Cloned VM '" << name << "' to '" << VMController::displayName(clone) << "' at "
                      << clone.string() << ".\n";
        }
        return 0;
    }
    if (command == "delete") {
        if (arguments.size() != 1)
            return wrongArguments(command);
        const auto target = bundle(0);
        controller.moveVMToTrash(target);
        std::cout << "Moved VM '" << VMController::displayName(target) << "' to the Trash.\n";
        return 0;
    }
    if (command == "discard-suspend") {
        if (arguments.size() != 1)
            return wrongArguments(command);
        controller.discardSuspend(bundle(0));
        return 0;
    }
    // snapshot: "list" takes no snapshot name; every other subcommand, a misspelt one included,
    // goes to the controller, which names the ones it knows.
    if (!arguments.empty() && arguments[0] == "list") {
        if (arguments.size() != 2)
            return wrongArguments("snapshot list");
        controller.snapshotList(bundle(1));
        return 0;
    }
    if (arguments.size() != 3)
        return wrongArguments(command);
    controller.snapshot(bundle(1), arguments[0], std::string(arguments[2]));
    return 0;
}

}  // namespace pelko::quenby
