#include "app/restore/RestoreWindows.h"

#include "app/restore/RestoreImagesDemoView.h"

#include <QPointer>

namespace pelko::app {

namespace {

template <typename View>
View* raise(View* view) {
    view->show();
    view->raise();
    view->activateWindow();
    return view;
}

}  // namespace

RestoreImagesDemoView* showRestoreImagesWindow(App2RestoreImageStore& store) {
    static QPointer<RestoreImagesDemoView> window;
    if (!window) {
        window = new RestoreImagesDemoView(store);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->resize(640, 480);
    }
    return raise(window.data());
}

SettingsDemoView* showSettingsWindow(App2IPSWService& service, IconModeAccess iconMode,
                                     std::optional<UpdaterSetting> updater) {
    static QPointer<SettingsDemoView> window;
    if (!window) {
        // Made afresh each time it opens, from the service's current values.
        window = new SettingsDemoView(service, std::move(iconMode), std::move(updater));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->resize(600, 340);
    }
    return raise(window.data());
}

}  // namespace pelko::app
