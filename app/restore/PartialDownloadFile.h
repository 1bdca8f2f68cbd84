#pragma once
// The partial file of one download, used only on the download's worker thread. Pieces are written
// at their offsets as they arrive, in order, and hashed once written, so a finished image is
// verified without being read again. The hashing runs on a thread of its own, in the order of the
// writes, so that it costs the download no time while another core is free.

#include "platform/dispatch/SerialDispatchQueue.h"
#include "platform/files/SHA1Digest.h"
#include "platform/files/UniqueFd.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelko::app {

class PartialDownloadFile {
public:
    PartialDownloadFile(std::string path, bool hashed);

    // Opens the file, creating it when missing; a resumed file keeps its bytes, any other is
    // emptied. Returns the number of bytes kept. Throws IPSWError 3 when it can't be created and
    // std::filesystem::filesystem_error when it can't be opened for writing.
    qint64 open(bool resume);
    // Adds the first `length` bytes already in the file to the digest (a resumed download).
    void hashExisting(qint64 length);
    // Writes all of `data` at `offset`: 0, or the errno of the failure. A failed write is cut back
    // to `offset`, so the file holds only the bytes written in full.
    int write(const char* data, qint64 size, qint64 offset);
    // Adds bytes just written to the digest, after those written before them, then hands them to
    // `then` (on the hashing thread; at once when the file is not hashed).
    void hashWritten(QByteArray bytes, std::function<void(QByteArray)> then);
    // Empties the file and the digest.
    void startOver();
    // Free bytes on the file's file system, or none when it won't say.
    std::optional<qint64> availableSpace() const;
    // Closes the file after checking that it holds `length` bytes; returns the SHA-1 of what was
    // written (empty when not hashed). Throws std::runtime_error.
    std::string finish(qint64 length);
    // Closes the file, ignoring a failure.
    void close() { m_file.reset(); }

private:
    // Runs `work` on the hashing thread after what it holds, and waits for it.
    void onHasher(const std::function<void()>& work);

    std::string m_path;
    platform::UniqueFd m_file;
    std::optional<platform::SHA1Digest> m_digest;  // hashing thread only
    // Last, so that it is the first to go: its thread finishes before the digest does.
    std::unique_ptr<platform::SerialDispatchQueue> m_hasher;
};

}  // namespace pelko::app
