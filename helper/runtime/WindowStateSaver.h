#pragma once
// Keeps the VM window's geometry in "config.json": a geometry save waits 0.25 s on the global
// utility queue so that a burst of moves and resizes writes once, with the last values; a
// full-screen change is written at once and drops a waiting geometry save. The writes
// themselves go through the bundle's one writer.

#include "helper/common/BundleConfigWriter.h"
#include "platform/dispatch/DispatchQueue.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace pelko::helper {

struct WindowGeometry {
    double width = 0;
    double height = 0;
    double x = 0;
    double y = 0;
    std::optional<std::uint32_t> displayID{};

    bool operator==(const WindowGeometry&) const = default;
};

class WindowStateSaver {
public:
    static constexpr std::chrono::milliseconds debounceDelay{250};

    explicit WindowStateSaver(std::shared_ptr<const BundleConfigWriter> writer);
    // A save still waiting out its delay is dropped.
    ~WindowStateSaver();

    // Replaces a waiting save; "windowFullScreen" is written false with the geometry.
    void scheduleGeometrySave(const WindowGeometry& geometry);
    // Drops a waiting geometry save, then writes the flag.
    void persistFullScreenFlag(bool fullScreen);
    void cancelPendingSave();

private:
    std::shared_ptr<const BundleConfigWriter> m_writer;
    std::shared_ptr<platform::DispatchWorkItem> m_pendingSave;
};

}  // namespace pelko::helper
