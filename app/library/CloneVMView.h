#pragma once
// The clone sheet: a new name for a copy of a stopped, installed VM, suggested as "<name> Clone".
// The library store makes the copy on a worker and lists it; its note says what a clone costs
// on the volume the VM lives on, and on a volume that cannot share blocks the sheet offers no Clone.

#include "app/library/VMNameSheet.h"
#include "app/shell/App2VM.h"

namespace pelko::app {

class App2VMStore;

class CloneVMView : public VMNameSheet {
    Q_OBJECT
public:
    static const QString copyOnWriteNote;
    static const QString noCopyOnWriteNote;

    CloneVMView(const App2VM& vm, App2VMStore& store, std::function<void()> close, QWidget* parent = nullptr);
    static void present(const App2VM& vm, App2VMStore& store, QWidget* window, std::function<void()> closed);

    void performClone() { confirm(); }

private:
    void probeVolume(const QString& bundlePath);
};

}  // namespace pelko::app
