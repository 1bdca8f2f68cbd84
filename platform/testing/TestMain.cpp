// Test entry point: every test executable runs inside a Qt application so that
// the main queue (the Qt event loop of the process) exists.
#include "platform/log/ConsoleLog.h"
#include "platform/settings/UserDefaults.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <QtGlobal>
#ifdef PELKO_GUI_TESTS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    pelko::platform::installConsoleLog();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    // Settings of a test that names no folder of its own stay in this run: never the user's, and
    // never another test's running beside it. Qt's own (the file dialog's) go there too.
    const QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    pelko::platform::UserDefaults::setStorageDirectory(settings.path());
    // The process's defaults are opened here once, before a test points the storage folder into a
    // folder of its own that goes with it, and written out before this folder goes.
    auto& defaults = pelko::platform::UserDefaults::standard();
    const int result = RUN_ALL_TESTS();
    defaults.synchronize();
    return result;
}
