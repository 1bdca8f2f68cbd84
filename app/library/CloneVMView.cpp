/*
 * Turns the shared name sheet into a clone sheet whose confirm button depends on the volume. The
 * constructor hands the base its texts and a work function that asks the store for the copy, then
 * fills in a name, refuses confirmation and starts the volume check. The check runs on a global
 * queue and answers through the main queue, where the answer either allows cloning or swaps the
 * note for a lasting refusal. The work function holds the store by reference, so the store has to
 * outlive the sheet.
 */
#include "app/library/CloneVMView.h"

#include "app/shell/App2VMStore.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/widgets/DisplayText.h"

#include <QPointer>

#include <filesystem>

namespace pelko::app {

const QString CloneVMView::checkingNote = "Checking whether this volume can share disk blocks…";
const QString CloneVMView::copyOnWriteNote =
    "Uses copy-on-write — the clone is created near-instantly and shares disk blocks with the original until "
    "they diverge.";
const QString CloneVMView::noCopyOnWriteNote =
    "This volume cannot share disk blocks between files, so a clone would cost a full copy of the disk; "
    "cloning "
    "is refused here. Move your VMs to a btrfs or XFS volume to clone them.";

CloneVMView::CloneVMView(const App2VM& vm, App2VMStore& store, std::function<void()> close, QWidget* parent,
                         VolumeCheck canClone)
    : VMNameSheet(
          {.idPrefix = "cloneVM",
           .title = "Clone \"" + platform::DisplayText::plain(vm.name) + "\"",
           .placeholder = "Clone name",
           .note = checkingNote,
           .confirm = "Clone",
           .failureTitle = "Unable to Clone",
           .leftOutTitle = "Clone Lacks Some of the Guest's Files"},
          [&store, vm](const QString& name) { return store.cloneVM(vm, name); }, std::move(close), parent) {
    setName(vm.name + " Clone");
    // Until the volume answers, a clone could only fail (or cost a full copy): Clone waits for it.
    setRefusal(checkingNote);
    probeVolume(vm.bundlePath, std::move(canClone));
}

void CloneVMView::present(const App2VM& vm, App2VMStore& store, QWidget* window,
                          std::function<void()> closed) {
    VMNameSheet::present(
        [&](std::function<void()> close) { return new CloneVMView(vm, store, std::move(close)); }, "Clone VM",
        window, std::move(closed));
}

// The clone goes beside the VM, so the VM's folder is the volume that must clone.
void CloneVMView::probeVolume(const QString& bundlePath, VolumeCheck canClone) {
    // For "/vms/Dev.PelkoVM" this is "/vms". It is worked out here, so the worker gets a plain
    // value.
    const auto folder = std::filesystem::path(bundlePath.toStdString()).parent_path();
    // The worker only carries this pointer; it is tested on the main queue, where widgets live and
    // die, so a sheet closed during the check is skipped.
    QPointer<CloneVMView> self(this);
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([self, folder, canClone = std::move(canClone)] {
            const bool clones = canClone(folder);
            platform::DispatchQueue::main().async([self, clones] {
                if (!self)
                    return;
                if (clones)
                    self->allow(copyOnWriteNote);
                else
                    self->setRefusal(noCopyOnWriteNote);
            });
        });
}

}  // namespace pelko::app
