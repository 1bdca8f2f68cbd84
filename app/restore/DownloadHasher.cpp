#include "app/restore/DownloadHasher.h"

#include <future>

namespace pelko::app {

DownloadHasher::DownloadHasher(std::string partialPath) : m_path(std::move(partialPath)) {}

void DownloadHasher::waitFor(const std::function<void()>& work) {
    std::promise<void> done;
    m_queue.async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

void DownloadHasher::restart(qint64 length) {
    m_digest = platform::SHA1Digest();
    m_failure = nullptr;
    if (length > 0)
        m_digest.updateFromFile(m_path, std::uint64_t(length));
}

void DownloadHasher::restartFromFile(qint64 length) {
    waitFor([this, length] { restart(length); });
}

void DownloadHasher::rewindTo(qint64 length, std::function<void()> then) {
    m_queue.async([this, length, then = std::move(then)] {
        try {
            restart(length);
        } catch (...) {
            m_failure = std::current_exception();
        }
        then();
    });
}

void DownloadHasher::add(std::shared_ptr<const QByteArray> piece) {
    m_queue.async([this, piece = std::move(piece)]() mutable {
        if (!m_failure)
            m_digest.update(piece->constData(), std::size_t(piece->size()));
        piece.reset();
    });
}

std::string DownloadHasher::digestHex() {
    std::string digest;
    waitFor([this, &digest] {
        if (m_failure)
            std::rethrow_exception(m_failure);
        digest = m_digest.finishHex();
    });
    return digest;
}

}  // namespace pelko::app
