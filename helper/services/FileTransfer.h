#pragma once
// One transfer as the user sees it: which file, how big, which way, when it began and where it
// stands. Only the state changes after the record is made.

#include "helper/services/FileTransferState.h"

#include <QUuid>

#include <chrono>
#include <cstdint>
#include <string>

namespace pelko::helper {

struct FileTransfer {
    enum class TransferDirection { hostToGuest, guestToHost };

    // A new identity, the state idle, started now.
    FileTransfer(std::string filename, std::int64_t size, TransferDirection direction);

    QUuid id;
    // An upload's relative path in the guest; a fetched file's last path component.
    std::string filename;
    // Bytes; 0 when the size is not known.
    std::int64_t size;
    FileTransferState state;
    TransferDirection direction;
    std::chrono::system_clock::time_point startTime;

    // The size in decimal units, as file sizes are shown to the user ("1.5 kB").
    std::string formattedSize() const;

    bool operator==(const FileTransfer&) const = default;
};

}  // namespace pelko::helper
