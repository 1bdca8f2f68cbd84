// quenby's bundle commands; each is one call into VMController and the lines it prints.
#include "peers/quenby/BundleCommands.h"

#include "kit/bundle/LeftOutOfCopyError.h"
#include "platform/text/TerminalText.h"

#include <iostream>
#include <string>

namespace pelko::quenby {

using kit::VMController;
using platform::terminalSafeText;

namespace {

// A VM's name as a line shows it: the bundle folder's, which may come from someone else.
std::string shownName(const std::filesystem::path& bundle) {
    return terminalSafeText(VMController::displayName(bundle));
}

// Resolves the argument at `index`, counted after the command's own name, to a bundle path. For
// most commands the VM is argument 0; for `snapshot` it is argument 1, because the subcommand
// comes first.
std::filesystem::path bundle(const VMController& controller, const CommandLine& line, qsizetype index) {
    return controller.bundleURLForArgument(line.argument(index));
}

int rename(const VMController& controller, const CommandLine& line) {
    // The old path is kept in `source`, so the line printed after the rename can still show both
    // names.
    const auto source = bundle(controller, line, 0);
    const auto renamed = controller.renameVM(source, line.argument(1));
    std::cout << "Renamed VM '" << shownName(source) << "' to '" << shownName(renamed) << "' at "
              << terminalSafeText(renamed.string()) << ".\n";
    return 0;
}

void printCloned(const std::filesystem::path& source, const std::filesystem::path& clone) {
    std::cout << "Cloned VM '" << shownName(source) << "' to '" << shownName(clone) << "' at "
              << terminalSafeText(clone.string()) << ".\n";
}

int clone(const VMController& controller, const CommandLine& line) {
    const auto source = bundle(controller, line, 0);
    try {
        printCloned(source, controller.cloneVM(source, line.argument(1)));
    } catch (const kit::LeftOutOfCopyError& leftOut) {
        // The clone stands, without what the source's disk could not take: said, and a failure.
        printCloned(source, leftOut.copyURL());
        // Rethrows the same exception once the clone has been reported, so the caller still sees a
        // failure and the `return 0` below is not reached.
        throw;
    }
    return 0;
}

int trash(const VMController& controller, const CommandLine& line) {
    const auto target = bundle(controller, line, 0);
    // A failed move throws past the line below, so the success message is printed only once the
    // call has returned.
    controller.moveVMToTrash(target);
    std::cout << "Moved VM '" << shownName(target) << "' to the Trash.\n";
    return 0;
}

// "list" takes no snapshot name; every other subcommand, a misspelt one included, goes to the
// controller, which names the ones it knows.
int snapshot(const VMController& controller, const CommandLine& line) {
    // The subcommand counts as an argument: "list VM" makes two and "create VM SNAPSHOT" three.
    // The 2 and 3 in the command table cannot tell these apart, so "list VM extra" and "create VM"
    // are both refused here, before the controller is called.
    if (line.arguments().front() == "list") {
        if (line.arguments().size() != 2)
            throw UsageError{"Wrong number of arguments for 'snapshot list'."};
        controller.snapshotList(bundle(controller, line, 1), std::cout);
        return 0;
    }
    if (line.arguments().size() != 3)
        throw UsageError{"Wrong number of arguments for 'snapshot'."};
    // The order changes here: the command line gives subcommand, VM, snapshot, while the
    // controller takes the bundle first, then the subcommand and the snapshot's name.
    controller.snapshot(bundle(controller, line, 1), line.argument(0), line.argument(2), std::cout);
    return 0;
}

}  // namespace

std::vector<Command> bundleCommands() {
    // The two numbers in each entry match the arguments its handler reads: `rename` and `clone`
    // use indexes 0 and 1 and carry 2 and 2, `trash` uses index 0 and carries 1 and 1. The
    // handlers index without checking, apart from `snapshot`, so a handler that reads another
    // argument needs its numbers changed too.
    return {
        {"rename",
         "rename NAME|PATH NEW-NAME\n"
         "                       give a stopped VM a new name\n",
         {},
         2,
         2,
         rename},
        {"clone",
         "clone NAME|PATH NEW-NAME\n"
         "                       a new VM from an installed, stopped one; the disk is cloned\n"
         "                       copy-on-write, so the library folder must be on a volume that can\n"
         "                       (btrfs, XFS)\n",
         {},
         2,
         2,
         clone},
        {"delete", "delete NAME|PATH     move a VM that is not running to the Trash\n", {}, 1, 1, trash},
        {"snapshot",
         "snapshot create|revert|delete NAME|PATH SNAPSHOT\n"
         "                       take, go back to or remove a snapshot of a stopped VM\n"
         "  snapshot list NAME|PATH\n"
         "                       the snapshots of a VM\n",
         {},
         2,
         3,
         snapshot},
        {"discard-suspend",
         "discard-suspend NAME|PATH\n"
         "                       forget a suspended VM's saved state so that it boots fresh\n",
         {},
         1,
         1,
         [](const VMController& controller, const CommandLine& line) {
             controller.discardSuspend(bundle(controller, line, 0), std::cout);
             return 0;
         }},
    };
}

}  // namespace pelko::quenby
