#pragma once
// The appearance modes of the application icon, stored as their raw texts under "appIconMode".

#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace pelko::platform {
class UserDefaults;
}

namespace pelko::app {

enum class DemoIconMode { system, light, dark };

constexpr std::array<DemoIconMode, 3> allDemoIconModes{DemoIconMode::system, DemoIconMode::light,
                                                       DemoIconMode::dark};
constexpr const char* appIconModeKey = "appIconMode";

QString rawValue(DemoIconMode mode);
// Exact match, letter case included.
std::optional<DemoIconMode> demoIconModeFromRawValue(const QString& raw);
QString displayName(DemoIconMode mode);

// How the Settings window reads and sets the icon mode; the application hands in its icon
// adapter's, which stores the mode and changes the icon at once.
struct IconModeAccess {
    std::function<DemoIconMode()> read;
    std::function<void(DemoIconMode)> write;

    // Reads and writes "appIconMode" in the given defaults only (no icon is changed).
    static IconModeAccess storedIn(platform::UserDefaults& defaults);
};

}  // namespace pelko::app
