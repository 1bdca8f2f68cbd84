#pragma once
// The guest's screen as pictures, for the display: reads the machine's screen and decodes the PNG
// the guest sends, on the machine's screen queue. A screen that has not changed since the last
// capture is neither sent nor decoded again: the same QImage (same cacheKey) comes back.

#include "platform/dispatch/Result.h"
#include "platform/virt/VirtualMachine.h"

#include <QImage>

#include <chrono>
#include <memory>

namespace pelko::platform {

class GuestScreenCapture {
public:
    explicit GuestScreenCapture(std::shared_ptr<const VirtualMachine> machine);

    // Usable from any thread; the completion runs on the machine's screen queue. Once a picture
    // has been captured, the guest answers within `waitForChange` as soon as its screen changes.
    void capture(Completion<QImage> completion,
                 std::chrono::milliseconds waitForChange = std::chrono::milliseconds(0)) const;

private:
    struct LastScreen;
    std::shared_ptr<const VirtualMachine> m_machine;
    std::shared_ptr<LastScreen> m_last;
};

}  // namespace pelko::platform
