// PelkoVM, the VM library and launcher: one instance per user, its library window, and one
// helper process per running VM.
#include "app/library/VMListDemoView.h"
#include "app/library/VMSheetPresenter.h"
#include "app/shell/PelkoVMApplication.h"
#include "platform/log/ConsoleLog.h"
#include "platform/notify/SessionBus.h"
#include "platform/widgets/FontConfigurationLoad.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

// Without a display Qt would abort with a page of advice; one line says it.
bool hasDisplay() {
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

int runLibrary(int argc, char** argv) {
    pelko::platform::installConsoleLog();
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "PelkoVM needs a display (none is set: DISPLAY and WAYLAND_DISPLAY are empty).\n");
        return 1;
    }
    // Read while the application starts, before its first window asks for a font.
    const pelko::platform::FontConfigurationLoad fontConfiguration;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PelkoVM"));
    QApplication::setOrganizationName(QStringLiteral("pelkovm"));
    QApplication::setApplicationVersion(QStringLiteral(PELKOVM_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("pelkovm"));
    // As on the desktop it was made for, closing the last window leaves the application running
    // (a second start brings the library window back); Quit ends it, never its VMs.
    QApplication::setQuitOnLastWindowClosed(false);

    pelko::app::PelkoVMApplication* scenes = nullptr;
    pelko::app::PelkoVMApplication app([&scenes](pelko::app::App2VMStore& store,
                                                 pelko::app::App2RestoreImageStore& restoreStore,
                                                 pelko::app::App2AppDelegate& delegate) {
        auto* window = new pelko::app::VMListDemoView(store, delegate, scenes);
        window->setSheetPresenter(new pelko::app::VMSheetPresenter(store, restoreStore, *scenes, window));
        return window;
    });
    scenes = &app;
    if (const auto exitStatus = app.start(QApplication::arguments()))
        return *exitStatus;
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    const int status = runLibrary(argc, argv);
    pelko::platform::exitAtOnceIfTheSessionBusHangs(status);
    return status;
}
