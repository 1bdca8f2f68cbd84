/*
 * Converts icon modes to and from their stored texts, and builds the accessors that keep the mode
 * in user defaults.
 */
#include "app/restore/DemoIconMode.h"

#include "platform/settings/UserDefaults.h"

namespace pelko::app {

QString rawValue(DemoIconMode mode) {
    switch (mode) {
        case DemoIconMode::system:
            return "system";
        case DemoIconMode::light:
            return "light";
        case DemoIconMode::dark:
            return "dark";
    }
    // Reached only by a value outside the enumerators.
    return "system";
}

std::optional<DemoIconMode> demoIconModeFromRawValue(const QString& raw) {
    for (const DemoIconMode mode : allDemoIconModes)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

QString displayName(DemoIconMode mode) {
    const QString raw = rawValue(mode);
    return raw.left(1).toUpper() + raw.mid(1);
}

// Both functions hold a reference, so the defaults must outlive the returned object. An absent or
// unknown text reads as the system mode.
IconModeAccess IconModeAccess::storedIn(platform::UserDefaults& defaults) {
    return {[&defaults] {
                return demoIconModeFromRawValue(defaults.stringValue(appIconModeKey).value_or(QString()))
                    .value_or(DemoIconMode::system);
            },
            [&defaults](DemoIconMode mode) {
                defaults.setString(appIconModeKey, rawValue(mode));
                defaults.synchronize();
            }};
}

}  // namespace pelko::app
