#pragma once
// The menu bar's commands: the application menu (About, Settings…, Check for Updates…), "Create
// VM…", the "VM" menu with Start, Suspend, Shut Down and Terminate… for the focused library
// window's selected VM, and the window items. Enabling follows the state the row's status text
// reads as, and only a run session of this application counts.

#include "app/shell/App2VM.h"

#include <QObject>

#include <functional>
#include <optional>

class QAction;
class QMenuBar;
class QWidget;

namespace pelko::app {

class App2VMStore;
class CheckForUpdatesViewModel;
class SceneOpener;
struct FocusedValues;

class DemoAppCommands : public QObject {
    Q_OBJECT
public:
    // `focused`: the focused library window's values (by default those of the active window
    // when it offers any).
    DemoAppCommands(App2VMStore& store, CheckForUpdatesViewModel& checkForUpdates, SceneOpener& scenes,
                    QObject* parent = nullptr);

    // Builds the menus into a window's menu bar; the actions are shared by every bar.
    void install(QMenuBar* menuBar);
    QAction* action(const QString& objectName) const;

    static bool canStart(const std::optional<App2VM>& vm);
    static bool canSuspend(const std::optional<App2VM>& vm);
    static bool canTerminate(const std::optional<App2VM>& vm);

    void setFocusedValuesSource(std::function<FocusedValues()> source);

public slots:
    // Re-reads the focused values and the store's rows and sets what is enabled.
    void refresh();

private:
    QAction* makeAction(const QString& text, const QString& objectName, const QKeySequence& shortcut,
                        std::function<void()> perform);
    FocusedValues focused() const;
    std::optional<App2VM> selectedStoreVM() const;
    void showAbout();

    App2VMStore& m_store;
    CheckForUpdatesViewModel& m_checkForUpdates;
    SceneOpener& m_scenes;
    std::function<FocusedValues()> m_focusedValues;
    std::vector<QAction*> m_actions;
};

}  // namespace pelko::app
