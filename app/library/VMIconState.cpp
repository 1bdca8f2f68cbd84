/*
 * Translates between a record's mode text and three flags: loading compares the text with each
 * name, so at most one flag is set and a missing text sets none, while the change flags start
 * false.
 */
#include "app/library/VMIconState.h"

namespace pelko::app {

std::optional<std::string> VMIconState::iconModeToStore() const {
    if (isDynamicIconMode)
        return "stack";
    if (isAppIconMode)
        return "app";
    if (isGlassIconMode)
        return "glass";
    return std::nullopt;
}

VMIconState VMIconState::loaded(const std::optional<std::string>& iconMode, std::optional<QImage> picture) {
    VMIconState state;
    state.customIcon = std::move(picture);
    state.isDynamicIconMode = iconMode == "stack";
    state.isAppIconMode = iconMode == "app";
    state.isGlassIconMode = iconMode == "glass";
    return state;
}

}  // namespace pelko::app
