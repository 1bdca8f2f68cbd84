#pragma once
// Opens the VM sheets for the library window, each with the stores it needs.

#include "app/library/SheetPresenter.h"

#include <QObject>

namespace pelko::app {

class App2RestoreImageStore;
class App2VMStore;
class SceneOpener;

class VMSheetPresenter : public QObject, public SheetPresenter {
    Q_OBJECT
public:
    VMSheetPresenter(App2VMStore& store, App2RestoreImageStore& restoreStore, SceneOpener& scenes,
                     QObject* parent = nullptr);

    void present(Sheet sheet, QWidget* window, const std::optional<App2VM>& vm,
                 std::function<void()> closed) override;

private:
    App2VMStore& m_store;
    App2RestoreImageStore& m_restoreStore;
    SceneOpener& m_scenes;
};

}  // namespace pelko::app
