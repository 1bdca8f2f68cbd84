#include "platform/display/GuestScreenCapture.h"

#include "platform/virt/VirtError.h"

#include <QBuffer>
#include <QImageReader>

#include <mutex>

namespace pelko::platform {

// The picture last decoded and the guest's number for it, and the one before it: once the view
// has let go of that one, the next picture is decoded into its pixels rather than fresh memory.
struct GuestScreenCapture::LastScreen {
    std::mutex mutex;
    GuestScreenVersion version;
    QImage image;
    QImage spare;
};

GuestScreenCapture::GuestScreenCapture(std::shared_ptr<const VirtualMachine> machine)
    : m_machine(std::move(machine)), m_last(std::make_shared<LastScreen>()) {}

void GuestScreenCapture::capture(Completion<QImage> completion,
                                 std::chrono::milliseconds waitForChange) const {
    std::optional<GuestScreenVersion> known;
    {
        const std::lock_guard lock(m_last->mutex);
        if (!m_last->image.isNull())
            known = m_last->version;
    }
    m_machine->readGuestScreen(
        known, waitForChange,
        [last = m_last, completion = std::move(completion)](Result<GuestScreenFrame> read) {
            completion(captureResult([&] {
                GuestScreenFrame& frame = read.value();
                std::unique_lock lock(last->mutex);
                if (!frame.changed)
                    return last->image;
                QImage image = last->spare.isDetached() ? std::move(last->spare) : QImage();
                lock.unlock();
                QBuffer source;
                source.setData(QByteArray::fromRawData(frame.png.data(), qsizetype(frame.png.size())));
                source.open(QIODevice::ReadOnly);
                if (!QImageReader(&source, "PNG").read(&image))
                    throw VirtError(VirtError::Code::internalError, "The guest's screen is not a PNG image.");
                lock.lock();
                last->spare = std::move(last->image);
                last->image = image;
                last->version = frame.version;
                return image;
            }));
        });
}

}  // namespace pelko::platform
