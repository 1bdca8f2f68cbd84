// The delayed item holds the writer weakly: once the saver is gone, a late item writes nothing.
#include "helper/runtime/WindowStateSaver.h"

#include "helper/common/HelperLog.h"
#include "platform/dispatch/Result.h"
#include "platform/text/ByteText.h"

namespace pelko::helper {

WindowStateSaver::WindowStateSaver(std::shared_ptr<const BundleConfigWriter> writer)
    : m_writer(std::move(writer)) {}

WindowStateSaver::~WindowStateSaver() {
    cancelPendingSave();
}

void WindowStateSaver::cancelPendingSave() {
    if (m_pendingSave)
        m_pendingSave->cancel();
    m_pendingSave.reset();
}

// Each call starts the delay anew: calls at 0, 100 and 200 ms leave one item, due at 450 ms, with
// the third geometry.
void WindowStateSaver::scheduleGeometrySave(const WindowGeometry& geometry) {
    cancelPendingSave();
    std::weak_ptr<const BundleConfigWriter> writer = m_writer;
    // The item captures the writer and a copy of the geometry, never the saver itself, because it
    // runs on another queue and may come due after the saver is destroyed.
    m_pendingSave = std::make_shared<platform::DispatchWorkItem>([writer, geometry] {
        const auto strongWriter = writer.lock();
        if (!strongWriter)
            return;
        strongWriter->updateAsync(
            [geometry](kit::VMStoredConfig& config) {
                config.windowWidth = geometry.width;
                config.windowHeight = geometry.height;
                config.windowX = geometry.x;
                config.windowY = geometry.y;
                config.windowFullScreen = false;
                // A geometry without a display identifier clears the stored one rather than
                // keeping it.
                config.windowDisplayID = geometry.displayID;
            },
            [](std::exception_ptr error) {
                // A failed save ends in the log and is not tried again here; the next change of
                // the window schedules its own write.
                helperLog(QStringLiteral("PelkoVMHelper: Failed to persist window state: %1")
                              .arg(platform::textOfBytes(platform::describeError(error))));
            });
    });
    platform::DispatchQueue::global(platform::QualityOfService::utility)
        .asyncAfter(debounceDelay, m_pendingSave);
}

void WindowStateSaver::persistFullScreenFlag(bool fullScreen) {
    // The waiting item would write windowFullScreen as false, so left in place it could undo a
    // flag of true up to 250 ms later.
    cancelPendingSave();
    m_writer->updateAsync([fullScreen](kit::VMStoredConfig& config) { config.windowFullScreen = fullScreen; },
                          [](std::exception_ptr error) {
                              helperLog(QStringLiteral("PelkoVMHelper: Failed to persist fullscreen flag: %1")
                                            .arg(platform::textOfBytes(platform::describeError(error))));
                          });
}

}  // namespace pelko::helper
