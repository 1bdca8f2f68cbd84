#pragma once
// What a VM row and its menu can ask of the library window; the window decides what each does.

#include <QString>

#include <functional>

namespace pelko::app {

struct VMActions {
    std::function<void()> play;
    std::function<void()> playRecovery;
    std::function<void()> requestDelete;
    std::function<void()> requestCreateSnapshot;
    std::function<void(const QString&)> requestRevertSnapshot;
    std::function<void(const QString&)> requestDeleteSnapshot;
    std::function<void()> requestEdit;
    std::function<void()> requestTerminate;
    std::function<void()> requestInstall;
    std::function<void()> requestRename;
    std::function<void()> requestClone;
};

// The row's own rename callbacks, beside the shared actions.
struct RenameActions {
    std::function<void(const QString&)> commitRename;
    std::function<void()> cancelRename;
};

}  // namespace pelko::app
