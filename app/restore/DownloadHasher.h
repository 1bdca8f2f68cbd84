#pragma once
// The SHA-1 of a download's partial file, computed on a thread of its own from the very buffers
// the file is written from, at the same time as they are written: verifying then costs the
// download only what hashing takes beyond writing, while the bytes are still in the cache, and a
// slow write does not hold the hashing up. Requests run in the order they are made; the caller
// hands the pieces over in file order.

#include "platform/dispatch/SerialDispatchQueue.h"
#include "platform/files/SHA1Digest.h"

#include <QByteArray>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace pelko::app {

class DownloadHasher {
public:
    // The digest's state is kept from before each of this many latest pieces, so that a write that
    // fails is taken back without reading the file again.
    static constexpr std::size_t checkpointCount = 64;

    explicit DownloadHasher(std::string partialPath);

    // Starts over from the first `length` bytes already in the partial file, and waits until they
    // are hashed. Throws std::filesystem::filesystem_error when they can't be read.
    void restartFromFile(qint64 length);
    // The same without waiting, after a failed write cut the file back to `length` bytes: what was
    // hashed beyond them is dropped (the file is read again only when that is further back than the
    // latest pieces). `then` runs on the hashing thread once done; a failure to read is thrown by
    // digestHex().
    void rewindTo(qint64 length, std::function<void()> then);
    // Adds the next bytes of the file; the piece is let go once hashed.
    void add(std::shared_ptr<const QByteArray> piece);
    // Waits for everything asked before; the SHA-1 of the bytes added as 40 lower-case hexadecimal
    // digits.
    std::string digestHex();

private:
    void restart(qint64 length);

    const std::string m_path;
    // Hashing thread only.
    platform::SHA1Digest m_digest;
    qint64 m_hashed = 0;  // bytes of the file in the digest
    std::deque<std::pair<qint64, platform::SHA1Digest>> m_checkpoints;
    std::exception_ptr m_failure;
    // Last, so that it is the first to go: its thread finishes before the digest does.
    platform::SerialDispatchQueue m_queue{"restore.hash"};
};

}  // namespace pelko::app
