// The platform loads images on a global queue; this waits for its one completion.
#include "kit/bundle/RestoreImageLoading.h"

#include "platform/dispatch/DispatchSemaphore.h"

#include <stdexcept>

namespace pelko::kit {

std::shared_ptr<platform::MacOSRestoreImage> loadRestoreImage(const std::filesystem::path& url) {
    using Image = std::shared_ptr<platform::MacOSRestoreImage>;
    // Shared with the completion, which may still be unwinding when this returns.
    struct Slot {
        platform::DispatchSemaphore done;
        platform::Result<Image> result =
            platform::Result<Image>::failure(std::runtime_error("Unknown restore image load error"));
    };
    const auto slot = std::make_shared<Slot>();
    platform::MacOSRestoreImage::load(url, [slot](platform::Result<Image> result) {
        slot->result = std::move(result);
        slot->done.signal();
    });
    slot->done.wait();
    return slot->result.value();
}

}  // namespace pelko::kit
