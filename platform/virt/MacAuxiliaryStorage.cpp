// Creating the auxiliary storage file, atomically so that a failed write never
// leaves half a file where a good one was.
#include "platform/virt/MacAuxiliaryStorage.h"

#include "platform/virt/VirtError.h"

#include <QSaveFile>

namespace pelko::platform {

namespace {
constexpr char kMagic[] = "PKVMAUXS";
}

std::shared_ptr<MacAuxiliaryStorage> MacAuxiliaryStorage::create(const std::filesystem::path& url,
                                                                 const MacHardwareModel& hardwareModel,
                                                                 InitializationOptions options) {
    const auto fail = [&](const QString& reason) -> VirtError {
        return VirtError(VirtError::Code::internalError,
                         "The auxiliary storage '" + url.string() +
                             "' could not be created: " + reason.toStdString() + ".");
    };
    std::error_code error;
    // The overload with an error code does not throw. When the path cannot be examined, exists
    // gives false and the failure shows up when the file is opened or committed.
    if (options != InitializationOptions::allowOverwrite && std::filesystem::exists(url, error))
        throw fail("the file already exists");

    QSaveFile file(QString::fromStdString(url.string()));
    if (!file.open(QIODevice::WriteOnly))
        throw fail(file.errorString());
    // QByteArray(kMagic) stops at the array's NUL, so the file gets 8 bytes of magic and the
    // model's 10, 18 in all.
    const QByteArray contents = QByteArray(kMagic) + hardwareModel.dataRepresentation();
    // A short write skips the commit. QSaveFile then discards its temporary file when it is
    // destroyed, and what stood at url stays.
    if (file.write(contents) != contents.size() || !file.commit())
        throw fail(file.errorString());
    return std::make_shared<MacAuxiliaryStorage>(url);
}

}  // namespace pelko::platform
