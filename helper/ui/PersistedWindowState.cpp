// Reading the window fields of a loaded record.
#include "helper/ui/PersistedWindowState.h"

namespace pelko::helper {

std::optional<PersistedWindowState> PersistedWindowState::from(const kit::VMStoredConfig& config) {
    // The limit itself is allowed: 512 passes and 511.9 does not. One side too small discards the
    // whole record, position and full screen included.
    if (!config.windowWidth || !config.windowHeight || *config.windowWidth < minimumSide ||
        *config.windowHeight < minimumSide)
        return std::nullopt;
    PersistedWindowState state{.width = *config.windowWidth, .height = *config.windowHeight};
    // A lone coordinate is ignored, but the size still counts.
    if (config.windowX && config.windowY)
        state.origin = Origin{*config.windowX, *config.windowY};
    state.fullScreen = config.windowFullScreen.value_or(false);
    state.displayID = config.windowDisplayID;
    return state;
}

}  // namespace pelko::helper
