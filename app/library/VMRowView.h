#pragma once
// One VM of the library list: its picture, its name (or the rename field), its macOS version,
// its status, and the play or Install button with the ellipsis menu. The row decides nothing:
// it calls the actions the window gave it.

#include "app/library/VMActions.h"
#include "app/shell/App2VM.h"

#include <QWidget>

class QLabel;

namespace pelko::platform {
class ElidingLabel;
}
class QLineEdit;
class QPushButton;
class QToolButton;

namespace pelko::app {

class App2VMStore;

class VMRowView : public QWidget {
    Q_OBJECT
public:
    VMRowView(const App2VM& vm, VMActions actions, RenameActions rename, App2VMStore& store,
              QWidget* parent = nullptr);

    const App2VM& vm() const { return m_vm; }
    bool isRenaming() const { return m_isRenaming; }
    // Shows the rename field holding the current name, focused, or the name again.
    void setRenaming(bool renaming);

    // The status colour: green for exactly "running", the secondary colour otherwise.
    static bool showsRunningColour(const QString& status);
    // The name without tabs and space separators at both ends; line breaks stay.
    static QString trimmedName(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void finishRename(bool commit);
    void applyStatusColour();

    App2VM m_vm;
    VMActions m_actions;
    RenameActions m_rename;
    bool m_isRenaming = false;
    platform::ElidingLabel* m_name = nullptr;
    QLineEdit* m_nameField = nullptr;
    QLabel* m_status = nullptr;
};

}  // namespace pelko::app
