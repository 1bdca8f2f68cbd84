#pragma once
// What the edit sheet holds about a VM's icon: the picture read from or meant for "icon.png",
// whether this sheet changed or removed it, the preset it came from, and the live icon mode.
// Choices leave one of three shapes: generic (nothing set), exactly one mode, or a picture without
// a mode; right after loading a mode and the picture the helper left can both be set, and the
// mode wins when saving.

#include <QImage>
#include <QString>

#include <optional>
#include <string>

namespace pelko::app {

struct VMIconState {
    std::optional<QImage> customIcon;
    bool customIconChanged = false;
    bool iconRemoved = false;
    std::optional<QString> selectedPresetIcon;  // chosen in this sheet; never stored
    bool isDynamicIconMode = false;             // "stack"
    bool isAppIconMode = false;                 // "app"
    bool isGlassIconMode = false;               // "glass"

    bool hasMode() const { return isDynamicIconMode || isAppIconMode || isGlassIconMode; }
    // "stack", "app", "glass" or none, tested in that order.
    std::optional<std::string> iconModeToStore() const;
    // A record's mode (any other text sets none) and the bundle's picture.
    static VMIconState loaded(const std::optional<std::string>& iconMode, std::optional<QImage> picture);
};

}  // namespace pelko::app
