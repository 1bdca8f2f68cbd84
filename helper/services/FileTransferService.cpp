// The upload half: one waiting queue, one upload at a time. Each file keeps the batch it was
// queued in, so a batch given while an earlier one still waits does not end the earlier one, and
// a file of a dropped folder is sent only from inside that folder.
#include "helper/services/FileTransferService.h"

#include "kit/protocol/PelkoClientError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/text/TerminalText.h"

#include <sys/stat.h>

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

namespace pelko::helper {

namespace fs = std::filesystem;
using platform::DispatchQueue;

namespace {

// Sends files through the client one after another and keeps the list of transfers, announcing
// changes by signals. sendFiles fills the queue, processNextFile takes one entry and passes it to
// startUpload, and the client's reports return to the main queue, where finishUpload records the
// outcome and calls processNextFile again. m_isProcessingQueue keeps this chain to one upload: it
// is set when an entry is taken and cleared by finishUpload or, for a file that cannot be sent, by
// a later step on the main queue. A client must be configured before sendFiles is called.
Q_LOGGING_CATEGORY(transferConsole, "pelkovm.transfer.stdout")

// The upload lines go to standard output.
void transferLog(const std::string& line) {
    // Without noquote() Qt would print the line in quotation marks with escapes of its own.
    qCInfo(transferConsole).noquote() << QString::fromStdString(platform::terminalSafeText(line));
}

// An error in its full form, case and values: connectionFailed("refused"), invalidResponse(500).
std::string fullDescription(const std::exception_ptr& error) {
    // Rethrowing gives access to the type behind the pointer. A kind that matches no case, and an
    // exception not derived from std::exception, both end at describeError below.
    try {
        std::rethrow_exception(error);
    } catch (const kit::PelkoClientError& clientError) {
        using Kind = kit::PelkoClientError::Kind;
        switch (clientError.kind()) {
            case Kind::invalidResponse:
                return "invalidResponse(" + std::to_string(clientError.statusCode()) + ")";
            case Kind::connectionFailed:
                return "connectionFailed(\"" + clientError.text() + "\")";
            case Kind::guestError:
                return "guestError(\"" + clientError.text() + "\")";
            case Kind::notConnected:
                return "notConnected";
            case Kind::noContent:
                return "noContent";
            case Kind::encodingError:
                return "encodingError";
            case Kind::decodingError:
                return "decodingError";
            case Kind::timeout:
                return "timeout";
        }
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
    }
    return platform::describeError(error);
}

// What readUploadSource finds out for an upload. The path can differ from the queued one, since a
// file of a dropped folder is sent by its resolved path.
struct UploadSource {
    fs::path path;
    std::int64_t size = 0;
    std::optional<std::int64_t> permissions;
};

// The folder a file was dropped in, when its relative path names its place below that folder
// ("Photos/2023/a.jpg" for /x/Photos/2023/a.jpg gives /x/Photos); none for a file dropped alone.
std::optional<fs::path> droppedFolderOf(const FileWithRelativePath& file) {
    std::vector<fs::path> relative;
    for (const auto& component : fs::path(file.relativePath))
        if (!component.empty() && component != "/")
            relative.push_back(component);
    if (relative.size() < 2)
        return std::nullopt;
    fs::path folder = file.url;
    // Compares both paths from the end. For Photos/2023/a.jpg the names a.jpg, 2023 and Photos
    // must match in turn; after the last match there is no step up, so the result is /x/Photos and
    // not /x. One name that differs means the relative path does not describe the place on disk,
    // and there is no folder.
    for (auto component = relative.rbegin(); component != relative.rend(); ++component) {
        if (folder.filename() != *component)
            return std::nullopt;
        if (component + 1 != relative.rend())
            folder = folder.parent_path();
    }
    return folder;
}

// The comparison goes by whole components, so /x/Photos2/a.jpg is not inside /x/Photos although
// the text begins the same. The folder is not inside itself: something must remain of the path
// after it.
bool isInside(const fs::path& path, const fs::path& folder) {
    const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end() && rest != path.end();
}

// The file's attributes, and the path to send it from; an error sentence when it cannot be sent.
std::variant<UploadSource, std::string> readUploadSource(const FileWithRelativePath& file) {
    struct stat attributes {};
    // stat follows links, so the type, size and mode are those of the file a link leads to.
    if (::stat(file.url.c_str(), &attributes) != 0)
        return "The file " + file.url.string() + " cannot be read: " + std::strerror(errno) + ".";
    // A FIFO, socket or device would block the upload that opens it, or never end.
    if (!S_ISREG(attributes.st_mode))
        return "The file " + file.url.string() + " is not a regular file.";
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    UploadSource source{file.url, static_cast<std::int64_t>(attributes.st_size),
                        static_cast<std::int64_t>(attributes.st_mode & 07777)};
    if (const auto folder = droppedFolderOf(file)) {
        // A link inside a dropped folder may point anywhere; only what stays inside is sent.
        std::error_code folderError;
        std::error_code fileError;
        // Both paths are resolved because the dropped folder may itself be reached through a link;
        // a resolved file compared with an unresolved folder would then seem to lie outside.
        const fs::path realFolder = fs::canonical(*folder, folderError);
        const fs::path realFile = fs::canonical(file.url, fileError);
        if (folderError || fileError)
            return "The file " + file.url.string() +
                   " cannot be read: " + (folderError ? folderError : fileError).message() + ".";
        if (!isInside(realFile, realFolder))
            return "The file " + file.relativePath + " is a link to " + realFile.string() +
                   ", outside the dropped folder.";
        source.path = realFile;
    }
    return source;
}

}  // namespace

FileTransferService::FileTransferService(QObject* parent) : QObject(parent) {}

FileTransferService::~FileTransferService() = default;

// Only stores the client and starts nothing. With a null client sendFiles refuses new files, and
// processNextFile leaves the waiting ones in the queue.
void FileTransferService::configure(std::shared_ptr<kit::PelkoClientProtocol> client) {
    m_client = std::move(client);
}

void FileTransferService::sendFiles(const std::vector<FileWithRelativePath>& files) {
    transferLog("[FileTransfer] sendFiles called with " + std::to_string(files.size()) + " file(s)");
    // Files given without a client are not queued, so a client configured later does not send
    // them.
    if (!m_client) {
        transferLog("[FileTransfer] ERROR: pelkoClient is nil!");
        setLastError("Not connected to guest");
        return;
    }
    const std::string batchID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    // Three files get the marks false, false, true. An empty list adds nothing, and the call below
    // then only goes on with what already waits.
    for (std::size_t index = 0; index < files.size(); ++index)
        m_pendingFiles.push_back({files[index], batchID, index + 1 == files.size()});
    transferLog("[FileTransfer] Queued " + std::to_string(files.size()) + " file(s), batch " + batchID +
                ", total pending: " + std::to_string(m_pendingFiles.size()));
    processNextFile();
}

void FileTransferService::processNextFile() {
    // While a file is being handled this returns at once, so sendFiles may call it at any time;
    // the end of that file brings the next call.
    if (m_isProcessingQueue || !m_client || m_pendingFiles.empty())
        return;
    m_isProcessingQueue = true;
    // The entry leaves the queue before its file is read, so the search below for later files of
    // the batch does not meet the file itself.
    const PendingFile next = std::move(m_pendingFiles.front());
    m_pendingFiles.pop_front();
    transferLog("[FileTransfer] Processing: " + next.file.relativePath + " (" +
                std::to_string(m_pendingFiles.size()) +
                " remaining, batch isLast=" + (next.isLastInBatch ? "true" : "false") + ")");

    const auto source = readUploadSource(next.file);
    if (const auto* error = std::get_if<std::string>(&source)) {
        setLastError("Cannot read file: " + *error);
        // A file that cannot be sent gets no record, only the error. The next one starts in a new
        // step on the main queue, so a long run of such files does not nest one call inside
        // another. The flag stays set until then, and a sendFiles in between only adds to the
        // queue.
        DispatchQueue::main().async([service = QPointer(this)] {
            if (!service)
                return;
            service->m_isProcessingQueue = false;
            service->processNextFile();
        });
        return;
    }
    const auto& upload = std::get<UploadSource>(source);
    // The guest ends a batch with the file marked last: when every file after this one in its
    // batch cannot be sent, this one is the last.
    PendingFile sent = next;
    // In a batch a, b, c where b and c have been deleted, the search from a finds neither, stops
    // at the mark of c, and a is sent as the last. The first later file that can be sent ends the
    // search and leaves a unmarked. Files of other batches are passed over by their ID.
    if (!sent.isLastInBatch) {
        sent.isLastInBatch = true;
        for (const auto& later : m_pendingFiles) {
            if (later.batchID != next.batchID)
                continue;
            if (std::holds_alternative<UploadSource>(readUploadSource(later.file))) {
                sent.isLastInBatch = false;
                break;
            }
            if (later.isLastInBatch)
                break;
        }
    }
    FileTransfer record(next.file.relativePath, upload.size, FileTransfer::TransferDirection::hostToGuest);
    record.state = FileTransferState::preparing();
    const QUuid id = record.id;
    appendTransfer(std::move(record));
    setIsTransferring(true);
    // From here until finishUpload this name is the only trace of the file for filesNotSentWhole,
    // since it has already left the queue.
    m_uploadUnderWay = next.file.relativePath;
    startUpload(sent, upload.path, upload.size, upload.permissions, id);
}

void FileTransferService::startUpload(const PendingFile& pending, const fs::path& source, std::int64_t size,
                                      std::optional<std::int64_t> permissions, const QUuid& id) {
    transferLog("[FileTransfer] Streaming file: " + pending.file.relativePath + " (" + std::to_string(size) +
                " bytes)");
    updateTransferState(id, FileTransferState::transferring(0));
    // The client reports from its upload thread; each report becomes its own step on the main
    // queue, so the steps apply in the order they were reported, the outcome last.
    const QPointer service(this);
    // The callbacks carry the record's ID and not a reference, because the list may grow or be
    // cleared before a report is applied. The QPointer is tested on the main queue, so a report
    // that arrives after the service is gone does nothing.
    m_client->sendFile(
        source, pending.file.relativePath, pending.batchID, pending.isLastInBatch, permissions,
        [service, id](double progress) {
            DispatchQueue::main().async([service, id, progress] {
                if (service)
                    service->updateTransferState(id, FileTransferState::transferring(progress));
            });
        },
        [service, id](platform::Result<std::string> result) {
            // The error travels beside the state: finishUpload tells failure from success by it
            // and builds the text of lastError from it.
            std::optional<std::string> error;
            FileTransferState state = FileTransferState::idle();
            if (result.ok()) {
                transferLog("[FileTransfer] Success! Saved at: " + result.value());
                state = FileTransferState::completed(result.value());
            } else {
                transferLog("[FileTransfer] FAILED: " + fullDescription(result.error()));
                error = result.errorMessage();
                state = FileTransferState::failed(*error);
            }
            DispatchQueue::main().async([service, id, state, error] {
                if (service)
                    service->finishUpload(id, state, error);
            });
        });
}

// The order matters. The name must be copied to m_cutByStop before m_uploadUnderWay is cleared,
// the record needs its final state before updateIsTransferring looks at the list, and the flag
// must be down before processNextFile, which would otherwise return at once. Only a failure that
// is applied after stopBegins counts as cut by the stop.
void FileTransferService::finishUpload(const QUuid& id, FileTransferState state,
                                       std::optional<std::string> error) {
    updateTransferState(id, std::move(state));
    if (error && m_stopping && m_uploadUnderWay)
        m_cutByStop.push_back(*m_uploadUnderWay);
    m_uploadUnderWay.reset();
    if (error)
        setLastError("Transfer failed: " + *error);
    updateIsTransferring();
    m_isProcessingQueue = false;
    processNextFile();
}

void FileTransferService::clearCompletedTransfers() {
    // Records in other states stay, so an upload still under way keeps the record that its later
    // reports look for.
    std::erase_if(m_transfers, [](const FileTransfer& transfer) {
        return transfer.state.kind() == FileTransferState::Kind::completed ||
               transfer.state.kind() == FileTransferState::Kind::failed;
    });
    emit transfersChanged();
}

void FileTransferService::cancelAllTransfers() {
    for (auto& transfer : m_transfers)
        if (transfer.state.isActive())
            transfer.state = FileTransferState::failed("Cancelled");
    emit transfersChanged();
    setIsTransferring(false);
}

// Sets only the flag that finishUpload reads; it neither ends the upload under way nor empties the
// queue.
void FileTransferService::stopBegins() {
    m_stopping = true;
}

// Lists the files cut by the stop, then the one under way, then those waiting. finishUpload takes
// a name out of m_uploadUnderWay as it adds it to m_cutByStop, so one upload is not listed twice.
// Files that failed before the stop, or could not be read, are not included.
std::vector<std::string> FileTransferService::filesNotSentWhole() const {
    std::vector<std::string> files = m_cutByStop;
    if (m_uploadUnderWay)
        files.push_back(*m_uploadUnderWay);
    for (const auto& pending : m_pendingFiles)
        files.push_back(pending.file.relativePath);
    return files;
}

void FileTransferService::setDropTargetActive(bool active) {
    m_isDropTargetActive = active;
    emit isDropTargetActiveChanged();
}

void FileTransferService::appendTransfer(FileTransfer transfer) {
    m_transfers.push_back(std::move(transfer));
    emit transfersChanged();
}

void FileTransferService::updateTransferState(const QUuid& id, FileTransferState state) {
    const auto found = std::find_if(m_transfers.begin(), m_transfers.end(),
                                    [&](const FileTransfer& transfer) { return transfer.id == id; });
    // The record may have been cleared while the report waited on the main queue; the report is
    // then dropped without a signal.
    if (found == m_transfers.end())
        return;
    found->state = std::move(state);
    transferLog("[FileTransfer] State updated: " + found->state.description());
    emit transfersChanged();
}

void FileTransferService::updateIsTransferring() {
    // The old value has to be read before setIsTransferring overwrites it. The signal goes out
    // either way, the log line only on a change.
    const bool previous = m_isTransferring;
    const bool now = std::any_of(m_transfers.begin(), m_transfers.end(),
                                 [](const FileTransfer& transfer) { return transfer.state.isActive(); });
    setIsTransferring(now);
    if (now != previous)
        transferLog(std::string("[FileTransfer] isTransferring changed: ") + (now ? "true" : "false"));
}

// The signal is sent even when the value stays the same, as in the other setters here, so a
// receiver must not take it as proof of a change.
void FileTransferService::setIsTransferring(bool transferring) {
    m_isTransferring = transferring;
    emit isTransferringChanged();
}

void FileTransferService::setLastError(std::string message) {
    m_lastError = std::move(message);
    emit lastErrorChanged();
}

void FileTransferService::setQueuedGuestFileCount(int count) {
    m_queuedGuestFileCount = count;
    emit queuedGuestFileCountChanged();
}

}  // namespace pelko::helper
