#include "app/restore/IPSWDownloadJob.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/ByteCountText.h"
#include "app/restore/DownloadHasher.h"
#include "app/restore/IPSWAddressPolicy.h"
#include "app/restore/IPSWError.h"
#include "platform/dispatch/SerialDispatchQueue.h"
#include "platform/files/RegularFileReader.h"
#include "platform/text/TerminalText.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace pelko::app {

namespace fs = std::filesystem;

using platform::Result;

namespace {

// Bytes handed over and not yet both written and hashed, beyond which the reply keeps them.
constexpr qint64 backlogLimit = 8 * IPSWDownloadJob::writeSize;
// Buffers kept for reuse: as many as the backlog holds, one being filled, and one for the short
// pieces at the ends of ranges.
constexpr std::size_t spareBufferCount = std::size_t(backlogLimit / IPSWDownloadJob::writeSize + 2);

QNetworkRequest imageRequest(const QUrl& url, std::chrono::milliseconds timeout) {
    QNetworkRequest request(url);
    request.setTransferTimeout(int(timeout.count()));
    // The bytes as stored: a compressed reply would not be the range asked for.
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

// What tells this version of the file from another: a strong ETag, else the modification date.
// A weak ETag can't make a range conditional.
QString validatorOf(const QNetworkReply& reply) {
    const QString etag = QString::fromLatin1(reply.rawHeader("ETag"));
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return QString::fromLatin1(reply.rawHeader("Last-Modified"));
}

std::exception_ptr fileFailure(const char* what, int error) {
    return std::make_exception_ptr(std::runtime_error(std::string(what) + ": " + std::strerror(error) + "."));
}

std::exception_ptr transferFailure(const QString& why) {
    return std::make_exception_ptr(IPSWTransferError(why.toStdString()));
}

// The validator kept beside a partial download, or nothing when there is no readable record: a
// FIFO or a device in its place is refused at once rather than waited on.
std::optional<QString> storedValidator(const QString& metaPath) {
    try {
        const std::string record = platform::RegularFileReader::readAll(metaPath.toStdString(), 64 * 1024);
        return QJsonDocument::fromJson(QByteArray::fromStdString(record))
            .object()
            .value("validator")
            .toString();
    } catch (const platform::RegularFileError&) {
        return std::nullopt;
    }
}

}  // namespace

IPSWDownloadJob::IPSWDownloadJob(App2IPSWService& service, App2IPSWFeedEntry entry, bool resume,
                                 ProgressHandler progress, Completion completion)
    : m_service(service),
      m_entry(std::move(entry)),
      m_resume(resume),
      m_progress(std::move(progress)),
      m_completion(std::move(completion)),
      m_console(service.downloadConsoleOutput()) {
    m_pause.setSingleShot(true);
    m_pause.setInterval(retryPauseMilliseconds);
    connect(&m_pause, &QTimer::timeout, this, &IPSWDownloadJob::requestRange);
}

IPSWDownloadJob::~IPSWDownloadJob() = default;

void IPSWDownloadJob::start() {
    if (m_started || m_ended)
        return;
    m_started = true;
    const QString filename = m_entry.fileName();
    if (!isPlainImageFileName(filename))
        return failWith(std::make_exception_ptr(
            std::invalid_argument("\"" + filename.toStdString() + "\" is not the name of a restore image.")));
    m_finalPath = m_service.pathInCache(filename);
    m_partialPath = m_finalPath + ".download";
    m_metaPath = m_partialPath + ".meta.json";
    m_unverifiedPath = m_service.unverifiedPath(filename);
    m_worker = std::make_unique<platform::SerialDispatchQueue>("restore.download." + filename.toStdString());
    const QString folder = m_service.cacheDirectory();
    if (m_entry.firmwareSHA1 && !m_entry.firmwareSHA1->isEmpty())
        m_hasher = std::make_unique<DownloadHasher>(m_partialPath.toStdString());
    auto kept = std::make_shared<qint64>(0);
    onWorker(
        [this, folder, kept] {
            App2IPSWService::ensureDirectory(folder);
            m_file = std::make_unique<PartialDownloadFile>(m_partialPath.toStdString());
            *kept = m_file->open(m_resume);
            const auto stored = *kept > 0 ? storedValidator(m_metaPath) : std::nullopt;
            if (stored)
                m_storedValidator = *stored;
            else
                QFile::remove(m_metaPath);
        },
        [this, kept](std::exception_ptr error) {
            if (error)
                return failWith(error);
            opened(*kept);
        });
}

void IPSWDownloadJob::cancel() {
    if (m_ended || m_cancelled || m_finishing)
        return;
    m_cancelled = true;
    end(Result<IPSWDownloadResult>::failure(IPSWCancelledError()));
}

void IPSWDownloadJob::opened(qint64 length) {
    m_written = m_received = length;
    if (length > 0)
        m_console.line("📥 Resuming from " + byteCountText(length));
    m_speed.restart(length, DownloadSpeed::Clock::now());
    requestLength();
}

void IPSWDownloadJob::requestLength() {
    if (isStopping())
        return;
    QNetworkReply* reply =
        m_service.downloadSession().head(imageRequest(m_entry.firmwareURL, m_service.requestTimeout()));
    m_reply = reply;
    m_replyAccepted = false;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { lengthArrived(reply); });
}

void IPSWDownloadJob::lengthArrived(QNetworkReply* reply) {
    reply->deleteLater();
    m_reply = nullptr;
    if (isStopping())
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return failWith(std::make_exception_ptr(transferErrorOf(*reply)));
    if (status.toInt() < 200 || status.toInt() > 299)
        return failWith(transferFailure(
            QString("The server answered %1 when asked for the image's length.").arg(status.toInt())));
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid() || length.toLongLong() <= 0)
        return failWith(transferFailure("The server did not announce the image's length."));
    m_total = length.toLongLong();
    m_validator = validatorOf(*reply);

    const bool changed = m_written > m_total ||
                         (m_written > 0 && !m_storedValidator.isEmpty() && m_storedValidator != m_validator);
    if (changed) {
        m_notice =
            "The image changed on the server since the partial download, so the download started over.";
        m_console.line("📥 " + m_notice);
    }
    const qint64 kept = changed ? 0 : m_written;
    const QString validator =
        m_validator.isEmpty() || m_validator == m_storedValidator ? QString() : m_validator;
    auto available = std::make_shared<std::optional<qint64>>();
    onWorker(
        [this, changed, kept, validator, available] {
            if (changed)
                m_file->startOver();
            *available = m_file->availableSpace();
            if (!validator.isEmpty()) {
                QSaveFile meta(m_metaPath);
                if (meta.open(QIODevice::WriteOnly)) {
                    meta.write(
                        QJsonDocument(QJsonObject{{"validator", validator}}).toJson(QJsonDocument::Compact));
                    meta.commit();
                }
            }
            // The part already on disk joins the checksum once, so the finished file is not read again.
            // No piece is on its way now: what the hasher holds comes before.
            try {
                if (m_hasher)
                    m_hasher->restartFromFile(kept);
            } catch (const fs::filesystem_error& error) {
                std::rethrow_exception(fileFailure("Cannot read the partial download to verify it",
                                                   error.code().value() ? error.code().value() : EIO));
            }
        },
        [this, changed, kept, available](std::exception_ptr error) {
            if (error)
                return failWith(error);
            m_storedValidator = m_validator;
            m_written = m_received = kept;
            if (*available && **available < m_total - kept)
                return failWith(std::make_exception_ptr(
                    std::runtime_error(QString("There is not enough free space in the IPSW cache folder: the "
                                               "image needs %1 more, %2 are free.")
                                           .arg(byteCountText(m_total - kept), byteCountText(**available))
                                           .toStdString())));
            if (changed)
                m_speed.restart(0, DownloadSpeed::Clock::now());
            if (m_written >= m_total)
                return finish();
            beginPiece();
        });
}

void IPSWDownloadJob::beginPiece() {
    m_rangeLast = std::min(m_total - 1, m_received + pieceSize - 1);
    m_attemptsLeft = attemptsPerPiece;
    requestRange();
}

void IPSWDownloadJob::requestRange() {
    if (isStopping())
        return;
    QNetworkRequest request = imageRequest(m_entry.firmwareURL, m_service.requestTimeout());
    request.setRawHeader("Range", QString("bytes=%1-%2").arg(m_received).arg(m_rangeLast).toLatin1());
    if (!m_validator.isEmpty())
        request.setRawHeader("If-Range", m_validator.toLatin1());
    QNetworkReply* reply = m_service.downloadSession().get(request);
    m_attemptFirst = m_received;
    m_reply = reply;
    m_replyAccepted = false;
    m_replyFinished = false;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (reply == m_reply && !m_replyAccepted)
            acceptRangeHead(reply);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply == m_reply)
            takeLater();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { rangeFinished(reply); });
}

bool IPSWDownloadJob::acceptRangeHead(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const qint64 first = m_attemptFirst;
    const qint64 last = m_rangeLast;
    // A whole file instead of the range, under another validator: the file is not the one begun.
    if (status == 200 && !m_validator.isEmpty() && !validatorOf(*reply).isEmpty() &&
        validatorOf(*reply) != m_validator) {
        startOver("The image changed on the server, so the download started over.");
        return false;
    }
    QString why;
    const QString contentRange = QString::fromLatin1(reply->rawHeader("Content-Range"));
    const QString asked = QString("bytes %1-%2/").arg(first).arg(last);
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (status != 206)
        why = QString("The server answered %1 instead of the range %2-%3.").arg(status).arg(first).arg(last);
    else if (!contentRange.startsWith(asked) || (contentRange.mid(asked.size()) != QString::number(m_total) &&
                                                 contentRange.mid(asked.size()) != "*"))
        why = QString("The server sent the range \"%1\" instead of %2-%3.")
                  .arg(contentRange)
                  .arg(first)
                  .arg(last);
    else if (length.isValid() && length.toLongLong() != last - first + 1)
        why = QString("The server announced %1 bytes for a %2-byte range.")
                  .arg(length.toLongLong())
                  .arg(last - first + 1);
    if (!why.isEmpty()) {
        abandonReply();
        attemptFailed(transferFailure(why));
        return false;
    }
    m_replyAccepted = true;
    return true;
}

void IPSWDownloadJob::takeLater() {
    if (m_takeQueued)
        return;
    m_takeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_takeQueued = false;
            consume();
        },
        Qt::QueuedConnection);
}

void IPSWDownloadJob::consume() {
    if (!m_reply || !m_replyAccepted || isStopping())
        return;
    const qint64 available = m_reply->bytesAvailable();
    const qint64 wanted = m_rangeLast + 1 - m_received;
    if (available <= 0 || wanted <= 0) {
        if (m_replyFinished)
            rangeDrained();
        return;
    }
    // Beyond the backlog the reply keeps its bytes until the worker catches up (written() comes back).
    if (m_onTheirWay >= backlogLimit)
        return;
    const qint64 size = std::min({available, wanted, writeSize});
    // A reply still running gives whole pieces; more bytes mean another readyRead.
    if (!m_replyFinished && size < writeSize && size < wanted)
        return;
    handToFile(size);
    // One piece a turn of the event loop: a reply holds up to a whole range, and copying it out
    // at once would hold the main thread for as long.
    takeLater();
}

void IPSWDownloadJob::handToFile(qint64 size) {
    // A buffer that came back, so that the pages it holds are used again instead of fresh ones
    // being mapped (and faulted in) for every piece.
    QByteArray bytes;
    if (!m_spareBuffers.empty()) {
        bytes = std::move(m_spareBuffers.back());
        m_spareBuffers.pop_back();
    }
    bytes.resize(size);
    bytes.resize(std::max<qint64>(0, m_reply->read(bytes.data(), size)));
    const qint64 offset = m_received;
    m_received += bytes.size();
    m_onTheirWay += bytes.size();
    const quint64 generation = m_generation;
    // Written and hashed at the same time, from the same buffer.
    std::shared_ptr<const QByteArray> piece = sharedPiece(std::move(bytes));
    if (m_hasher)
        m_hasher->add(piece);
    ++m_workerTasks;
    m_worker->async([this, piece = std::move(piece), offset, generation]() mutable {
        int error = 0;
        if (generation != m_failedGeneration) {
            error = m_file->write(piece->constData(), piece->size(), offset);
            if (error)
                m_failedGeneration = generation;
        }
        const qint64 size = piece->size();
        piece.reset();
        QMetaObject::invokeMethod(
            this,
            [this, generation, offset, size, error] {
                if (workerTaskDone())
                    written(generation, offset, size, error);
            },
            Qt::QueuedConnection);
    });
}

std::shared_ptr<const QByteArray> IPSWDownloadJob::sharedPiece(QByteArray bytes) {
    ++m_workerTasks;
    // Back to the main thread once the writer and the hasher have both let go of it.
    return std::shared_ptr<const QByteArray>(new QByteArray(std::move(bytes)), [this](const QByteArray* piece) {
        QMetaObject::invokeMethod(
            this,
            [this, bytes = std::move(*const_cast<QByteArray*>(piece))]() mutable {
                m_onTheirWay -= bytes.size();
                if (m_spareBuffers.size() < spareBufferCount)
                    m_spareBuffers.push_back(std::move(bytes));
                if (workerTaskDone())
                    takeLater();
            },
            Qt::QueuedConnection);
        delete piece;
    });
}

void IPSWDownloadJob::written(quint64 generation, qint64 offset, qint64 size, int error) {
    if (generation != m_generation)
        return takeLater();
    if (error) {
        // The bytes from there on are asked for again, as an attempt of the piece they belong to;
        // what was on its way after them is dropped by the worker.
        ++m_generation;
        abandonReply();
        m_pause.stop();
        m_received = m_written = offset;
        // The piece may have been received whole, with the next one under way: its attempts are
        // the ones it had the last time its bytes failed to be written.
        const qint64 piece = m_receivedPieceEnds.empty() ? m_rangeLast : m_receivedPieceEnds.front() - 1;
        m_receivedPieceEnds.clear();
        if (piece != m_rangeLast) {
            m_rangeLast = piece;
            m_attemptsLeft = piece == m_unwrittenPiece ? m_unwrittenPieceAttemptsLeft : attemptsPerPiece;
        }
        // What the hasher took beyond the bytes in the file goes, before it is handed the next piece;
        // the job ends only once that is done, as the hasher may read the file back for it.
        if (m_hasher) {
            ++m_workerTasks;
            m_hasher->rewindTo(offset, [this] {
                QMetaObject::invokeMethod(this, [this] { workerTaskDone(); }, Qt::QueuedConnection);
            });
        }
        attemptFailed(fileFailure("Cannot write the partial download", error));
        m_unwrittenPiece = piece;
        m_unwrittenPieceAttemptsLeft = m_attemptsLeft;
        return;
    }
    m_written = offset + size;
    settlePieces();
    takeLater();
}

void IPSWDownloadJob::settlePieces() {
    while (!isStopping() && !m_receivedPieceEnds.empty() && m_written >= m_receivedPieceEnds.front()) {
        m_receivedPieceEnds.pop_front();
        reportProgress();
        if (!isStopping() && m_written >= m_total)
            finish();
    }
}

void IPSWDownloadJob::rangeFinished(QNetworkReply* reply) {
    if (reply != m_reply || isStopping()) {
        reply->deleteLater();
        return;
    }
    if (!m_replyAccepted) {
        if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            m_reply = nullptr;
            reply->deleteLater();
            return attemptFailed(std::make_exception_ptr(transferErrorOf(*reply)));
        }
        if (!acceptRangeHead(reply))
            return;
    }
    // Bytes that arrived before a failure are the range's own and are kept: the range ends once
    // they are all handed to the file.
    m_replyFinished = true;
    takeLater();
}

void IPSWDownloadJob::rangeDrained() {
    QNetworkReply* reply = std::exchange(m_reply, nullptr);
    m_replyAccepted = false;
    m_replyFinished = false;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        return attemptFailed(std::make_exception_ptr(transferErrorOf(*reply)));
    if (m_received <= m_rangeLast)
        return attemptFailed(transferFailure(QString("The server sent %1 bytes of the range %2-%3.")
                                                 .arg(m_received - m_attemptFirst)
                                                 .arg(m_attemptFirst)
                                                 .arg(m_rangeLast)));
    m_receivedPieceEnds.push_back(m_rangeLast + 1);
    // The next piece is fetched while this one's last bytes are written.
    if (m_received < m_total)
        beginPiece();
    settlePieces();
}

void IPSWDownloadJob::reportProgress() {
    const double speed = m_speed.update(m_written, DownloadSpeed::Clock::now());
    m_console.progress(m_written, m_total, speed);
    if (m_progress)
        m_progress({m_written, m_total, speed, m_notice});
}

void IPSWDownloadJob::attemptFailed(std::exception_ptr why) {
    if (isStopping())
        return;
    if (m_attemptsLeft <= 1)
        return failWith(std::move(why));
    --m_attemptsLeft;
    m_pause.start();
}

void IPSWDownloadJob::startOver(const QString& why) {
    if (++m_startOvers > startOversAllowed)
        return failWith(transferFailure("The image kept changing on the server while it downloaded."));
    abandonReply();
    m_pause.stop();
    ++m_generation;
    m_receivedPieceEnds.clear();
    m_storedValidator.clear();
    m_notice = why;
    m_console.line("📥 " + platform::terminalSafeText(why));
    onWorker([this] { m_file->startOver(); },
             [this](std::exception_ptr error) {
                 if (error)
                     return failWith(error);
                 m_written = m_received = 0;
                 m_speed.restart(0, DownloadSpeed::Clock::now());
                 reportProgress();
                 requestLength();
             });
}

void IPSWDownloadJob::finish() {
    m_finishing = true;
    m_console.line("✅ Download complete!");
    auto failure = std::make_shared<std::optional<IPSWVerificationFailure>>();
    onWorker(
        [this, failure] {
            m_file->finish(m_total);
            const QString actual = m_hasher ? QString::fromStdString(m_hasher->digestHex()) : QString();
            if (m_entry.firmwareSHA1 && !m_entry.firmwareSHA1->isEmpty() &&
                actual != m_entry.firmwareSHA1->toLower())
                *failure = IPSWVerificationFailure{m_entry.fileName(), *m_entry.firmwareSHA1, actual};
            // A file that failed its check waits under a name the cache does not list, for the user's answer.
            fs::rename(m_partialPath.toStdString(),
                       (*failure ? m_unverifiedPath : m_finalPath).toStdString());
            std::error_code ignored;
            fs::remove(m_metaPath.toStdString(), ignored);
            if (!*failure)
                fs::remove(m_unverifiedPath.toStdString(), ignored);
        },
        [this, failure](std::exception_ptr error) {
            if (error)
                return failWith(error);
            end(Result<IPSWDownloadResult>::success({{QUrl::fromLocalFile(m_finalPath), m_total}, *failure}));
        });
}

void IPSWDownloadJob::abandonReply() {
    QNetworkReply* reply = std::exchange(m_reply, nullptr);
    m_replyAccepted = false;
    m_replyFinished = false;
    if (!reply)
        return;
    reply->disconnect(this);
    // From the event loop: Qt's reply must not be aborted from inside its own signals.
    QMetaObject::invokeMethod(
        reply,
        [reply] {
            reply->abort();
            reply->deleteLater();
        },
        Qt::QueuedConnection);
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
    abandonReply();
    m_pendingEnd.emplace(std::move(result));
    if (!m_worker)
        return endNow();
    // Closed by the worker, after the writes it still holds.
    onWorker(
        [this] {
            if (m_file)
                m_file->close();
        },
        {});
}

void IPSWDownloadJob::endNow() {
    Result<IPSWDownloadResult> result = std::move(*m_pendingEnd);
    m_ended = true;
    // The completion may drop the last handle; the job stays until this call has returned.
    const std::shared_ptr<IPSWDownloadJob> self = m_keepAlive;
    m_keepAlive.reset();
    if (m_completion)
        m_completion(std::move(result));
    emit ended();
    if (self)
        QTimer::singleShot(0, QCoreApplication::instance(), [self] {});
}

bool IPSWDownloadJob::workerTaskDone() {
    --m_workerTasks;
    if (!m_pendingEnd)
        return true;
    if (m_workerTasks == 0 && !m_ended)
        endNow();
    return false;
}

void IPSWDownloadJob::onWorker(std::function<void()> work, std::function<void(std::exception_ptr)> then) {
    ++m_workerTasks;
    m_worker->async([this, work = std::move(work), then = std::move(then)]() mutable {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            this,
            [this, error, then = std::move(then)] {
                if (workerTaskDone() && then)
                    then(error);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace pelko::app
