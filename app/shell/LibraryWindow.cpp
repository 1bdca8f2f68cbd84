/*
 * Passes the parent on; the class's member initializer creates the placement.
 */
#include "app/shell/LibraryWindow.h"

namespace pelko::app {

LibraryWindow::LibraryWindow(QWidget* parent) : QMainWindow(parent) {}

}  // namespace pelko::app
