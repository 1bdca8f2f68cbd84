/*
 * Supplies the shared name sheet with the texts and the work for taking a snapshot. takeSnapshot
 * binds a VM and a root folder into a function of the entered name, the constructor passes that
 * function to the base, and the base's confirm leads to it.
 */
#include "app/library/CreateSnapshotView.h"

#include "app/library/LibraryConsole.h"
#include "kit/bundle/VMController.h"
#include "platform/widgets/DisplayText.h"

#include <sstream>

namespace pelko::app {

namespace {

VMNameSheet::Work takeSnapshot(const App2VM& vm, const std::filesystem::path& rootDirectory) {
    // Path and root are copied into the returned function, so it depends on neither the VM nor the
    // view while it runs on a worker.
    const std::filesystem::path bundle = standardizedBundlePath(vm.bundlePath).toStdString();
    return [bundle, rootDirectory](const QString& name) -> std::optional<QString> {
        std::ostringstream out;
        kit::VMController(rootDirectory).snapshot(bundle, "create", name.toStdString(), out);
        // Reached only when the controller returns normally. An exception leaves the function
        // before anything is printed, so an empty optional is the only value returned.
        printToLibraryConsole(QString::fromStdString(out.str()));
        return std::nullopt;
    };
}

}  // namespace

CreateSnapshotView::CreateSnapshotView(const App2VM& vm, const std::filesystem::path& rootDirectory,
                                       std::function<void()> close, QWidget* parent)
    : VMNameSheet(
          {.idPrefix = "createSnapshot",
           .title = "Create a snapshot of \"" + platform::DisplayText::plain(vm.name) + "\"",
           .placeholder = "Snapshot name",
           .note =
               "Snapshots capture the full VM state including disk. This may take a while for large disks.",
           .confirm = "Create",
           .failureTitle = "Unable to Create Snapshot",
           .leftOutTitle = "Snapshot Lacks Some of the Guest's Files"},
          takeSnapshot(vm, rootDirectory), std::move(close), parent) {}

void CreateSnapshotView::present(const App2VM& vm, const std::filesystem::path& rootDirectory,
                                 QWidget* window, std::function<void()> closed) {
    VMNameSheet::present(
        [&](std::function<void()> close) {
            return new CreateSnapshotView(vm, rootDirectory, std::move(close));
        },
        "Create Snapshot", window, std::move(closed));
}

}  // namespace pelko::app
