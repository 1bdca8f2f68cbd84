#pragma once
// The partial file of one download, used only on the download's worker thread. Pieces are written
// at their offsets as they arrive, in order.

#include "platform/files/UniqueFd.h"

#include <QtGlobal>

#include <optional>
#include <string>

namespace pelko::app {

class PartialDownloadFile {
public:
    explicit PartialDownloadFile(std::string path);

    // Opens the file, creating it when missing; a resumed file keeps its bytes, any other is
    // emptied. Returns the number of bytes kept. Throws IPSWError 3 when it can't be created and
    // std::filesystem::filesystem_error when it can't be opened for writing.
    qint64 open(bool resume);
    // Writes all of `data` at `offset`: 0, or the errno of the failure. A failed write is cut back
    // to `offset`, so the file holds only the bytes written in full.
    int write(const char* data, qint64 size, qint64 offset);
    // Empties the file.
    void startOver();
    // Free bytes on the file's file system, or none when it won't say.
    std::optional<qint64> availableSpace() const;
    // Closes the file after checking that it holds `length` bytes. Throws std::runtime_error.
    void finish(qint64 length);
    // Closes the file, ignoring a failure.
    void close() { m_file.reset(); }

private:
    std::string m_path;
    platform::UniqueFd m_file;
};

}  // namespace pelko::app
