/*
 * Each request becomes a task on one serial queue, so the digest, the count and the checkpoints
 * need no lock. A failed reread in rewindTo is kept in m_failure: add then skips its pieces and
 * digestHex rethrows it, until a later restart reads the file successfully.
 */
#include "app/restore/DownloadHasher.h"

#include <algorithm>

namespace pelko::app {

DownloadHasher::DownloadHasher(std::string partialPath) : m_path(std::move(partialPath)) {}

void DownloadHasher::restart(qint64 length) {
    m_digest = platform::SHA1Digest();
    m_hashed = 0;
    m_checkpoints.clear();
    m_failure = nullptr;
    if (length > 0)
        m_digest.updateFromFile(m_path, std::uint64_t(length));
    m_hashed = length;
}

void DownloadHasher::restartFromFile(qint64 length) {
    m_queue.sync([this, length] { restart(length); });
}

void DownloadHasher::rewindTo(qint64 length, std::function<void()> then) {
    m_queue.async([this, length, then = std::move(then)] {
        const auto checkpoint = std::find_if(m_checkpoints.begin(), m_checkpoints.end(),
                                             [length](const auto& kept) { return kept.first == length; });
        // After three pieces of 1000 bytes, checkpoints stand at 0, 1000 and 2000. Going back to
        // 1000 takes that state and erases it with the later one, as the next add stores 1000
        // again.
        if (!m_failure && checkpoint != m_checkpoints.end()) {
            m_digest = std::move(checkpoint->second);
            m_hashed = length;
            m_checkpoints.erase(checkpoint, m_checkpoints.end());
        } else if (m_failure || m_hashed != length) {
            try {
                restart(length);
            } catch (...) {
                m_failure = std::current_exception();
            }
        }
        then();
    });
}

void DownloadHasher::add(std::shared_ptr<const QByteArray> piece) {
    m_queue.async([this, piece = std::move(piece)]() mutable {
        if (m_failure)
            return;
        if (m_checkpoints.size() == checkpointCount)
            m_checkpoints.pop_front();
        m_checkpoints.emplace_back(m_hashed, m_digest);
        m_digest.update(piece->constData(), std::size_t(piece->size()));
        m_hashed += piece->size();
        // Lets the buffer go now rather than when the queue destroys the task.
        piece.reset();
    });
}

std::string DownloadHasher::digestHex() {
    return m_queue.sync([this] {
        if (m_failure)
            std::rethrow_exception(m_failure);
        return m_digest.finishHex();
    });
}

}  // namespace pelko::app
