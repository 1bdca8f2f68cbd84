#pragma once
// A plain library window over the store: the rows with their status, the four VM commands, the
// start-failure notice, the termination confirmation, and bundles dropped on it added. It stands
// in until the full library window with its sheets takes the "main" scene.

#include "app/shell/FocusedValues.h"

#include <QMainWindow>
#include <QPointer>

class QLabel;
class QMessageBox;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace pelko::app {

class App2AppDelegate;
class App2VMStore;

class BasicLibraryWindow : public QMainWindow, public FocusedValuesProvider {
    Q_OBJECT
public:
    BasicLibraryWindow(App2VMStore& store, App2AppDelegate& delegate, QWidget* parent = nullptr);

    FocusedValues focusedValues() const override;
    // Shows the termination confirmation for a VM.
    void confirmTermination(const App2VM& vm);

signals:
    void focusedValuesChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void reloadRows();
    void showStartError();
    std::optional<App2VM> selectedVM() const;
    void startSelected();
    void suspendSelected();
    void shutDownSelected();

    App2VMStore& m_store;
    App2AppDelegate& m_delegate;
    QTreeWidget* m_list = nullptr;
    QWidget* m_errorNotice = nullptr;
    QLabel* m_errorMessage = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_suspend = nullptr;
    QPushButton* m_shutDown = nullptr;
    QPushButton* m_terminate = nullptr;
    QPointer<QMessageBox> m_terminateConfirmation;
};

}  // namespace pelko::app
