#pragma once
// Where the application opens the Restore Images and Settings windows (from its menus and
// buttons): one window of each, raised when it is already open.

#include "app/restore/DemoIconMode.h"
#include "app/restore/SettingsDemoView.h"

#include <optional>

namespace pelko::app {

class App2IPSWService;
class App2RestoreImageStore;
class RestoreImagesDemoView;

RestoreImagesDemoView* showRestoreImagesWindow(App2RestoreImageStore& store);
SettingsDemoView* showSettingsWindow(App2IPSWService& service, IconModeAccess iconMode,
                                     std::optional<UpdaterSetting> updater = std::nullopt);

}  // namespace pelko::app
