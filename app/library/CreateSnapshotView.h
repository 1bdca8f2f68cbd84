#pragma once
// The snapshot sheet: a name for a copy of the VM's files under "Snapshots", taken by the
// framework on a worker. There is no suggested name.

#include "app/library/VMNameSheet.h"
#include "app/shell/App2VM.h"

#include <filesystem>

namespace pelko::app {

class CreateSnapshotView : public VMNameSheet {
    Q_OBJECT
public:
    // `rootDirectory` is the controller's folder of VMs.
    CreateSnapshotView(const App2VM& vm, const std::filesystem::path& rootDirectory,
                       std::function<void()> close, QWidget* parent = nullptr);
    static void present(const App2VM& vm, const std::filesystem::path& rootDirectory, QWidget* window,
                        std::function<void()> closed);

    void createSnapshot() { confirm(); }
};

}  // namespace pelko::app
