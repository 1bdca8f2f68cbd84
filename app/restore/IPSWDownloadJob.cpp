#include "app/restore/IPSWDownloadJob.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/ByteCountText.h"
#include "app/restore/IPSWAddressPolicy.h"
#include "app/restore/IPSWError.h"
#include "platform/dispatch/SerialDispatchQueue.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace pelko::app {

namespace fs = std::filesystem;
using platform::Result;

namespace {

QNetworkRequest imageRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(60'000);
    return request;
}

std::runtime_error fileError(const QString& what, int error) {
    return std::runtime_error(QString("%1: %2.").arg(what, QString::fromLocal8Bit(std::strerror(error))).toStdString());
}

int writeAt(int fd, const QByteArray& data, qint64 offset) {
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t count = ::pwrite(fd, data.constData() + written, std::size_t(data.size() - written),
                                       off_t(offset + written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return count < 0 ? errno : EIO;
        written += count;
    }
    return 0;
}

}  // namespace

IPSWDownloadJob::IPSWDownloadJob(App2IPSWService& service, App2IPSWFeedEntry entry, bool resume,
                                 ProgressHandler progress, Completion completion)
    : m_service(service),
      m_entry(std::move(entry)),
      m_resume(resume),
      m_progress(std::move(progress)),
      m_completion(std::move(completion)) {
    m_pause.setSingleShot(true);
    m_pause.setInterval(retryPauseMilliseconds);
    connect(&m_pause, &QTimer::timeout, this, &IPSWDownloadJob::requestPiece);
}

IPSWDownloadJob::~IPSWDownloadJob() = default;

void IPSWDownloadJob::start() {
    if (m_started || m_ended)
        return;
    m_started = true;
    m_worker = std::make_unique<platform::SerialDispatchQueue>("restore.download." + m_entry.fileName().toStdString());
    try {
        prepare();
    } catch (...) {
        return failWith(std::current_exception());
    }
    requestLength();
}

void IPSWDownloadJob::cancel() {
    if (m_ended || m_cancelled)
        return;
    m_cancelled = true;
    end(Result<IPSWDownloadResult>::failure(IPSWCancelledError()));
}

void IPSWDownloadJob::prepare() {
    const QString filename = m_entry.fileName();
    if (!isPlainImageFileName(filename))
        throw std::invalid_argument("\"" + filename.toStdString() + "\" is not the name of a restore image.");
    m_service.ensureCacheDirectory();
    m_finalPath = m_service.pathInCache(filename);
    m_partialPath = m_finalPath + ".download";
    m_metaPath = m_partialPath + ".meta.json";

    std::error_code error;
    if (m_resume && fs::is_regular_file(m_partialPath.toStdString(), error)) {
        const auto size = fs::file_size(m_partialPath.toStdString(), error);
        m_offset = error ? 0 : qint64(size);
        QFile meta(m_metaPath);
        if (meta.open(QIODevice::ReadOnly))
            m_storedValidator = QJsonDocument::fromJson(meta.read(64 * 1024)).object().value("validator").toString();
    } else {
        fs::remove(m_partialPath.toStdString(), error);
        fs::remove(m_metaPath.toStdString(), error);
        m_offset = 0;
    }
    const int fd = ::open(m_partialPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw IPSWError(IPSWError::unableToCreateFile);
    m_file.reset(fd);
    if (m_entry.firmwareSHA1 && !m_entry.firmwareSHA1->isEmpty())
        m_digest.emplace();
    if (m_offset > 0)
        std::printf("📥 Resuming from %s\n", qPrintable(byteCountText(m_offset)));
    m_clock.start();
    m_sampleBytes = m_offset;
    m_sampleMilliseconds = 0;
    m_speed = 0;
}

void IPSWDownloadJob::requestLength() {
    QNetworkReply* reply = m_service.downloadSession().head(imageRequest(m_entry.firmwareURL));
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { lengthArrived(reply); });
}

void IPSWDownloadJob::lengthArrived(QNetworkReply* reply) {
    reply->deleteLater();
    m_reply = nullptr;
    if (isStopping())
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return failWith(std::make_exception_ptr(IPSWTransferError(reply->errorString().toStdString())));
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (status.toInt() < 200 || status.toInt() > 299)
        return failWith(std::make_exception_ptr(
            IPSWTransferError(QString("The server answered %1 when asked for the image's length.").arg(status.toInt()).toStdString())));
    if (!length.isValid() || length.toLongLong() <= 0)
        return failWith(std::make_exception_ptr(IPSWTransferError("The server did not announce the image's length.")));
    m_total = length.toLongLong();
    m_validator = QString::fromLatin1(reply->rawHeader("ETag"));
    if (m_validator.isEmpty())
        m_validator = QString::fromLatin1(reply->rawHeader("Last-Modified"));

    if (m_offset > m_total || (m_offset > 0 && !m_storedValidator.isEmpty() && m_storedValidator != m_validator)) {
        std::printf("📥 The partial file does not belong to the image on the server; starting over\n");
        startOver();
    }
    struct statvfs volume {};
    if (::fstatvfs(m_file.get(), &volume) == 0) {
        const qint64 available = qint64(volume.f_bavail) * qint64(volume.f_frsize);
        if (available < m_total - m_offset)
            return failWith(std::make_exception_ptr(std::runtime_error(
                QString("There is not enough free space in the IPSW cache folder: the image needs %1 more, %2 are free.")
                    .arg(byteCountText(m_total - m_offset), byteCountText(available))
                    .toStdString())));
    }
    if (!m_validator.isEmpty() && m_validator != m_storedValidator) {
        QSaveFile meta(m_metaPath);
        if (meta.open(QIODevice::WriteOnly)) {
            meta.write(QJsonDocument(QJsonObject{{"validator", m_validator}}).toJson(QJsonDocument::Compact));
            meta.commit();
        }
    }
    auto next = [this](int error) {
        if (isStopping())
            return;
        if (error)
            return failWith(std::make_exception_ptr(fileError("Cannot read the partial download to verify it", error)));
        m_hashedUpTo = m_offset;
        m_rangeFirst = m_offset;
        if (m_offset >= m_total)
            return finish();
        requestPiece();
    };
    if (m_digest && m_offset > 0) {
        // The part already on disk joins the checksum once, so the finished file is not read again.
        onWorker(
            [this] {
                try {
                    m_digest->updateFromFile(m_partialPath.toStdString(), std::uint64_t(m_offset));
                } catch (const fs::filesystem_error& error) {
                    return error.code().value() ? error.code().value() : EIO;
                }
                return 0;
            },
            next);
    } else {
        next(0);
    }
}

void IPSWDownloadJob::startOver() {
    ::ftruncate(m_file.get(), 0);
    m_offset = 0;
    m_sampleBytes = 0;
    if (m_digest)
        m_digest.emplace();
}

void IPSWDownloadJob::requestPiece() {
    if (isStopping())
        return;
    if (m_attemptsLeft == 0)
        m_attemptsLeft = attemptsPerPiece;
    m_rangeLast = std::min(m_total - 1, m_rangeFirst + pieceSize - 1);
    QNetworkRequest request = imageRequest(m_entry.firmwareURL);
    request.setRawHeader("Range", QString("bytes=%1-%2").arg(m_rangeFirst).arg(m_rangeLast).toLatin1());
    if (!m_validator.isEmpty())
        request.setRawHeader("If-Range", m_validator.toLatin1());
    QNetworkReply* reply = m_service.downloadSession().get(request);
    m_reply = reply;
    const qint64 expected = m_rangeLast - m_rangeFirst + 1;
    // A reply that is not the range asked for is stopped at once rather than read whole.
    // (Aborted from the event loop: Qt's reply must not be aborted from inside its own signals.)
    const auto stop = [reply] {
        QMetaObject::invokeMethod(reply, [reply] {
            if (reply->isRunning())
                reply->abort();
        }, Qt::QueuedConnection);
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, stop] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 206)
            stop();
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply, expected, stop] {
        if (reply->bytesAvailable() > expected)
            stop();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { pieceArrived(reply); });
}

void IPSWDownloadJob::pieceArrived(QNetworkReply* reply) {
    reply->deleteLater();
    if (m_reply == reply)
        m_reply = nullptr;
    if (isStopping() || reply->property("abandoned").toBool())
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const qint64 first = m_rangeFirst;
    const qint64 last = m_rangeLast;
    const qint64 expected = last - first + 1;
    if (status != 0 && status != 206)
        return attemptFailed(QString("The server answered %1 instead of the range %2-%3.").arg(status).arg(first).arg(last));
    if (reply->error() != QNetworkReply::NoError)
        return attemptFailed(reply->errorString());
    const QString contentRange = QString::fromLatin1(reply->rawHeader("Content-Range"));
    const QString asked = QString("bytes %1-%2/").arg(first).arg(last);
    if (!contentRange.startsWith(asked) ||
        (contentRange.mid(asked.size()) != QString::number(m_total) && contentRange.mid(asked.size()) != "*"))
        return attemptFailed(QString("The server sent the range \"%1\" instead of %2-%3.").arg(contentRange).arg(first).arg(last));
    const QByteArray piece = reply->readAll();
    if (piece.size() != expected)
        return attemptFailed(QString("The server sent %1 bytes of a %2-byte range.").arg(piece.size()).arg(expected));

    // The piece is written and hashed on the worker while the next one is fetched; at most one
    // piece waits for the worker, so memory stays near two pieces.
    m_attemptsLeft = 0;
    ++m_writesPending;
    const quint64 generation = m_writeGeneration;
    onWorker(
        [this, piece, first, last] {
            const int error = writeAt(m_file.get(), piece, first);
            // Hashed only in order: a piece written after a failed one is hashed when it comes again.
            if (!error && m_digest && first == m_hashedUpTo) {
                m_digest->update(piece.constData(), std::size_t(piece.size()));
                m_hashedUpTo = last + 1;
            }
            return error;
        },
        [this, first, last, generation](int error) { pieceWritten(first, last, generation, error); });
    m_rangeFirst = last + 1;
    if (m_rangeFirst < m_total && m_writesPending < 2)
        requestPiece();
}

void IPSWDownloadJob::pieceWritten(qint64 first, qint64 last, quint64 generation, int error) {
    --m_writesPending;
    if (isStopping() || generation != m_writeGeneration)
        return;
    if (error) {
        // That range is asked for again (a failed attempt); what was asked after it is dropped.
        ++m_writeGeneration;
        if (m_reply) {
            m_reply->setProperty("abandoned", true);
            m_reply->abort();
            m_reply = nullptr;
        }
        m_pause.stop();
        m_rangeFirst = first;
        m_attemptsLeft = attemptsPerPiece;
        return attemptFailed(fileError("Cannot write the partial download", error).what());
    }
    const qint64 written = last + 1;
    const qint64 now = m_clock.elapsed();
    if (now - m_sampleMilliseconds >= 1000) {
        m_speed = double(written - m_sampleBytes) / (double(now - m_sampleMilliseconds) / 1000.0);
        m_sampleBytes = written;
        m_sampleMilliseconds = now;
    }
    std::printf("\r📥 %d%% (%s/%s) @ %.1f MB/s\x1b[K", int(double(written) / double(m_total) * 100.0),
                qPrintable(byteCountText(written)), qPrintable(byteCountText(m_total)), m_speed / 1048576.0);
    std::fflush(stdout);
    m_offset = written;
    if (m_progress)
        m_progress({written, m_total, m_speed});
    if (isStopping())
        return;
    if (m_offset >= m_total)
        return finish();
    if (!m_reply && !m_pause.isActive() && m_rangeFirst < m_total)
        requestPiece();
}

void IPSWDownloadJob::attemptFailed(const QString& why) {
    if (m_attemptsLeft <= 1) {
        m_attemptsLeft = 0;
        return failWith(std::make_exception_ptr(IPSWTransferError(why.toStdString())));
    }
    --m_attemptsLeft;
    m_pause.start();
}

void IPSWDownloadJob::finish() {
    std::printf("\n✅ Download complete!\n");
    std::fflush(stdout);
    try {
        if (m_file.close() != 0)
            throw fileError("Cannot finish writing the partial download", errno);
        if (qint64(fs::file_size(m_partialPath.toStdString())) != m_total)
            throw std::runtime_error("The downloaded file does not have the length the server announced.");
        std::optional<IPSWVerificationFailure> failure;
        if (m_digest) {
            const QString actual = QString::fromStdString(m_digest->finishHex());
            if (actual != m_entry.firmwareSHA1->toLower())
                failure = IPSWVerificationFailure{m_entry.fileName(), *m_entry.firmwareSHA1, actual};
        }
        // A file that failed its check waits under a name the cache does not list, for the user's answer.
        const QString destination = failure ? m_service.unverifiedPath(m_entry.fileName()) : m_finalPath;
        fs::rename(m_partialPath.toStdString(), destination.toStdString());
        std::error_code ignored;
        fs::remove(m_metaPath.toStdString(), ignored);
        IPSWDownloadResult result{{QUrl::fromLocalFile(m_finalPath), m_total}, failure};
        end(Result<IPSWDownloadResult>::success(std::move(result)));
    } catch (...) {
        failWith(std::current_exception());
    }
}

void IPSWDownloadJob::failWith(std::exception_ptr error) {
    end(Result<IPSWDownloadResult>::failure(std::move(error)));
}

bool IPSWDownloadJob::isStopping() const {
    return m_ended || m_pendingEnd.has_value();
}

void IPSWDownloadJob::end(Result<IPSWDownloadResult> result) {
    if (isStopping())
        return;
    m_pause.stop();
    if (m_reply) {
        m_reply->setProperty("abandoned", true);
        m_reply->abort();
        m_reply = nullptr;
    }
    // The file stays open until the worker has finished with it.
    m_pendingEnd.emplace(std::move(result));
    if (m_workerTasks == 0)
        endNow();
}

void IPSWDownloadJob::endNow() {
    Result<IPSWDownloadResult> result = std::move(*m_pendingEnd);
    m_ended = true;
    m_file.reset();
    // The completion may drop the last handle; the job stays until this call has returned.
    const std::shared_ptr<IPSWDownloadJob> self = m_keepAlive;
    m_keepAlive.reset();
    if (m_completion)
        m_completion(std::move(result));
    emit ended();
    if (self)
        QTimer::singleShot(0, QCoreApplication::instance(), [self] {});
}

void IPSWDownloadJob::onWorker(std::function<int()> work, std::function<void(int)> then) {
    ++m_workerTasks;
    m_worker->async([this, work = std::move(work), then = std::move(then)]() mutable {
        const int result = work();
        QMetaObject::invokeMethod(this, [this, result, then = std::move(then)] {
            --m_workerTasks;
            if (m_pendingEnd && !m_ended) {
                if (m_workerTasks == 0)
                    endNow();
                return;
            }
            then(result);
        }, Qt::QueuedConnection);
    });
}

}  // namespace pelko::app
