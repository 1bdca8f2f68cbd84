#include "app/restore/RestoreWindows.h"

#include "app/restore/RestoreImagesDemoView.h"
#include "platform/widgets/WindowPlacement.h"

#include <QApplication>
#include <QPointer>

namespace pelko::app {

namespace {

// A window opened afresh is placed by us, not by the window manager (some put it partly below a
// small screen): a step below and to the right of the window it was opened from, whose title
// stays in sight, or centred when there is none; within the screen's available area.
void place(QWidget* window) {
    auto* placement = new platform::WindowPlacement(window);
    if (const QWidget* from = QApplication::activeWindow())
        placement->place(from->frameGeometry().topLeft() + QPoint(32, 32), from->screen());
    else
        placement->place();
}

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
        place(window);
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
        place(window);
    }
    return raise(window.data());
}

}  // namespace pelko::app
