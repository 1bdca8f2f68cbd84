#pragma once
// The application's library window as the shell sees it: a main window that tells the menu
// commands what it offers and says when that changed, so the commands can follow it.

#include "app/shell/FocusedValues.h"

#include <QMainWindow>

namespace pelko::app {

class LibraryWindow : public QMainWindow, public FocusedValuesProvider {
    Q_OBJECT
public:
    explicit LibraryWindow(QWidget* parent = nullptr);

signals:
    void focusedValuesChanged();
};

}  // namespace pelko::app
