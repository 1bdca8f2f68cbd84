// The transfer record; file sizes are shown in powers of 1000, as file managers show them.
#include "helper/services/FileTransfer.h"

#include <QLocale>

namespace pelko::helper {

FileTransfer::FileTransfer(std::string filename, std::int64_t size, TransferDirection direction)
    : id(QUuid::createUuid()),
      filename(std::move(filename)),
      size(size),
      state(FileTransferState::idle()),
      direction(direction),
      startTime(std::chrono::system_clock::now()) {}

std::string FileTransfer::formattedSize() const {
    return QLocale().formattedDataSize(size, 1, QLocale::DataSizeSIFormat).toStdString();
}

}  // namespace pelko::helper
