#pragma once
// The VM window's geometry as the bundle's "config.json" keeps it for the next start: content
// size, the frame's top-left corner in the window system's screen coordinates, full screen and
// the screen it was on.

#include "kit/bundle/VMStoredConfig.h"

#include <cstdint>
#include <optional>

namespace pelko::helper {

struct PersistedWindowState {
    static constexpr double minimumSide = 512;

    double width = 0;
    double height = 0;
    struct Origin {
        double x = 0;
        double y = 0;
        bool operator==(const Origin&) const = default;
    };
    // Only when both coordinates are stored.
    std::optional<Origin> origin{};
    bool fullScreen = false;
    std::optional<std::uint32_t> displayID{};

    // Nothing when the width or height is missing or under 512.
    static std::optional<PersistedWindowState> from(const kit::VMStoredConfig& config);

    bool operator==(const PersistedWindowState&) const = default;
};

}  // namespace pelko::helper
