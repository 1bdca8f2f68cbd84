#include "app/library/VMIconChoice.h"

namespace pelko::app {

namespace {

enum class Mode { none, glass, app, stack };

// A mode clears the picture and the preset, and leaves the change flags clear: a save then stores
// the mode and leaves "icon.png" as it is.
void setMode(VMIconChoice& choice, Mode mode) {
    choice.customIcon.reset();
    choice.selectedPresetIcon.reset();
    choice.isDynamicIconMode = mode == Mode::stack;
    choice.isAppIconMode = mode == Mode::app;
    choice.isGlassIconMode = mode == Mode::glass;
    choice.customIconChanged = false;
    choice.iconRemoved = false;
}

}  // namespace

std::optional<std::string> VMIconChoice::iconMode() const {
    if (isDynamicIconMode)
        return "stack";
    if (isAppIconMode)
        return "app";
    if (isGlassIconMode)
        return "glass";
    return std::nullopt;
}

void VMIconChoice::chooseGeneric() {
    setMode(*this, Mode::none);
    customIconChanged = true;
    iconRemoved = true;
}

void VMIconChoice::chooseGlass() {
    setMode(*this, Mode::glass);
}

void VMIconChoice::chooseApp() {
    setMode(*this, Mode::app);
}

void VMIconChoice::chooseStack() {
    setMode(*this, Mode::stack);
}

void VMIconChoice::choosePreset(const QString& resource, const QImage& image) {
    choosePicture(image);
    selectedPresetIcon = resource;
}

void VMIconChoice::choosePicture(const QImage& image) {
    setMode(*this, Mode::none);
    customIcon = image;
    customIconChanged = true;
}

}  // namespace pelko::app
