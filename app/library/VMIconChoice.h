#pragma once
// The edit sheet's icon fields, and what each choice of the icon editor does to them. Every
// choice leaves one of three shapes: generic (no picture, no preset, no mode), exactly one mode and
// no picture, or a picture (with or without a preset name) and no mode. Only right after loading
// can a mode and a picture both be set; the mode then wins when the sheet saves.

#include <QImage>
#include <QString>

#include <optional>
#include <string>

namespace pelko::app {

struct VMIconChoice {
    // The picture to store as the VM's own icon; the sheet fills it from "icon.png".
    std::optional<QImage> customIcon;
    // The user picked the generic icon, a preset or an own picture: only then does a save touch
    // "icon.png" and the folder's icon.
    bool customIconChanged = false;
    // With `customIconChanged`: the generic icon was picked, so a save deletes "icon.png".
    bool iconRemoved = false;
    // The preset chosen in this sheet; never stored or read back.
    std::optional<QString> selectedPresetIcon;
    bool isDynamicIconMode = false;  // "stack"
    bool isAppIconMode = false;      // "app"
    bool isGlassIconMode = false;    // "glass"

    // "stack", "app", "glass" (tested in that order) or nothing.
    std::optional<std::string> iconMode() const;
    bool hasMode() const { return isDynamicIconMode || isAppIconMode || isGlassIconMode; }
    bool isGenericSelected() const { return !customIcon && !selectedPresetIcon && !hasMode(); }
    bool isCustomSelected() const { return customIcon && !hasMode(); }

    void chooseGeneric();
    void chooseGlass();
    void chooseApp();
    void chooseStack();
    void choosePreset(const QString& resource, const QImage& image);
    // A picture from the open panel or a drop.
    void choosePicture(const QImage& image);

    bool operator==(const VMIconChoice&) const = default;
};

}  // namespace pelko::app
