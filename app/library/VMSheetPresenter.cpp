/*
 * Turns a request for a sheet into a call of that sheet's own present function, handing over the
 * window, the closed callback and just the stores, panels or root folder that sheet takes. The
 * presenter keeps no record of open sheets; the callback is moved into the one that opens.
 */
#include "app/library/VMSheetPresenter.h"

#include "app/library/CloneVMView.h"
#include "app/library/CreateSnapshotView.h"
#include "app/library/CreateVMDemoView.h"
#include "app/library/EditVMView.h"
#include "app/library/InstallVMView.h"
#include "kit/bundle/VMController.h"

namespace pelko::app {

VMSheetPresenter::VMSheetPresenter(App2VMStore& store, App2RestoreImageStore& restoreStore,
                                   SceneOpener& scenes, QObject* parent)
    : QObject(parent), m_store(store), m_restoreStore(restoreStore), m_scenes(scenes) {}

// Every sheet except create dereferences the VM, so the caller must pass one for those; create
// ignores it. The switch has no default, which lets the compiler warn when a new kind of sheet is
// not handled.
void VMSheetPresenter::present(Sheet sheet, QWidget* window, const std::optional<App2VM>& vm,
                               std::function<void()> closed) {
    switch (sheet) {
        case Sheet::create:
            CreateVMDemoView::present(
                {m_store, m_restoreStore, m_scenes, systemBundleSavePanel(), platform::systemOpenPanel(),
                 kit::VMController::defaultRootDirectory()},
                window, std::move(closed));
            return;
        case Sheet::clone:
            CloneVMView::present(*vm, m_store, window, std::move(closed));
            return;
        case Sheet::install:
            InstallVMView::present(*vm, {m_store, kit::VMController::defaultRootDirectory()}, window,
                                   std::move(closed));
            return;
        case Sheet::createSnapshot:
            CreateSnapshotView::present(*vm, kit::VMController::defaultRootDirectory(), window,
                                        std::move(closed));
            return;
        case Sheet::edit:
            EditVMView::present(*vm, {platform::systemOpenPanel(), kit::VMController::defaultRootDirectory()},
                                window, std::move(closed));
            return;
    }
}

}  // namespace pelko::app
