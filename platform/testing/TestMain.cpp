// Test entry point: every test executable runs inside a Qt application so that
// the main queue (the Qt event loop of the process) exists.
#include <gtest/gtest.h>

#include <QtGlobal>
#ifdef PELKO_GUI_TESTS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
