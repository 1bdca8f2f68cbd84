#pragma once
// What the focused library window offers the menu commands: its selected row and the two
// actions through which the menu opens its create sheet and its termination confirmation
// (a LibraryWindow provides them and signals their changes).

#include "app/shell/App2VM.h"

#include <functional>
#include <optional>

namespace pelko::app {

struct FocusedValues {
    std::optional<App2VM> selectedVM{};                // only while a row is selected
    std::function<void()> showCreateSheet{};           // empty: the window has no create sheet
    std::function<void(const App2VM&)> terminateVM{};  // asks the window to confirm a termination
};

class FocusedValuesProvider {
public:
    virtual ~FocusedValuesProvider() = default;
    virtual FocusedValues focusedValues() const = 0;
};

// Opens the application's windows by their ids: "main", "settings", "restoreImages".
class SceneOpener {
public:
    virtual ~SceneOpener() = default;
    virtual bool canOpenWindow(const QString& id) const = 0;
    virtual void openWindow(const QString& id) = 0;
};

}  // namespace pelko::app
