#pragma once
// The clone sheet: a new name for a copy of a stopped, installed VM, suggested as "<name> Clone".
// The library store makes the copy on a worker and lists it; its note says what a clone costs
// on the volume the VM lives on. Clone is offered only once the volume is known to share blocks:
// not while that is being checked, and not on a volume that cannot.

#include "app/library/VMNameSheet.h"
#include "app/shell/App2VM.h"
#include "platform/files/FileCopier.h"

#include <filesystem>
#include <functional>

namespace pelko::app {

class App2VMStore;

class CloneVMView : public VMNameSheet {
    Q_OBJECT
public:
    static const QString checkingNote;
    static const QString copyOnWriteNote;
    static const QString noCopyOnWriteNote;

    // Whether files in a folder can share blocks; asked on a worker, as it may take a while.
    using VolumeCheck = std::function<bool(const std::filesystem::path& folder)>;

    CloneVMView(const App2VM& vm, App2VMStore& store, std::function<void()> close, QWidget* parent = nullptr,
                VolumeCheck canClone = platform::canCloneFiles);
    static void present(const App2VM& vm, App2VMStore& store, QWidget* window, std::function<void()> closed);

    void performClone() { confirm(); }

private:
    void probeVolume(const QString& bundlePath, VolumeCheck canClone);
};

}  // namespace pelko::app
