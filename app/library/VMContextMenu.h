#pragma once
// The menu of one VM, shown from a row's ellipsis button and as the list's context menu: its
// commands enabled by the row's status, the "Snapshots" submenu read from the bundle each time,
// and the commands that need no window (Suspend, Shut Down, Show in Files, Remove from List).

#include "app/library/VMActions.h"
#include "app/shell/App2VM.h"

#include <QStringList>

class QMenu;

namespace pelko::app {

class App2VMStore;

class VMContextMenu {
public:
    // Replaces the menu's content with the commands for `vm`.
    static void populate(QMenu* menu, const App2VM& vm, const VMActions& actions, App2VMStore& store);
    // The snapshot folders of the bundle, not hidden, in byte order; empty when none can be read.
    static QStringList listSnapshots(const QString& bundlePath);
};

}  // namespace pelko::app
