#pragma once
// The application's library window as the shell sees it: a main window that tells the menu
// commands what it offers and says when that changed, so the commands can follow it. It is placed
// within the available area of its screen, not wherever the window manager would put it.

#include "app/shell/FocusedValues.h"
#include "platform/widgets/WindowPlacement.h"

#include <QMainWindow>

namespace pelko::app {

class LibraryWindow : public QMainWindow, public FocusedValuesProvider {
    Q_OBJECT
public:
    explicit LibraryWindow(QWidget* parent = nullptr);

    platform::WindowPlacement& placement() { return *m_placement; }

signals:
    void focusedValuesChanged();

private:
    platform::WindowPlacement* m_placement = new platform::WindowPlacement(this);
};

}  // namespace pelko::app
