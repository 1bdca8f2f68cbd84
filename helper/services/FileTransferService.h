#pragma once
// File transfer with the running guest, both ways. Files dropped on the VM window are uploaded
// strictly one after another, each with the batch it was queued in; files the guest offers are
// fetched into the user's Downloads folder when the user accepts them. State is published on the
// main thread, where every operation is called.

#include "helper/services/FileTransfer.h"
#include "helper/services/FileWithRelativePath.h"
#include "kit/protocol/PelkoClientProtocol.h"

#include <QObject>
#include <QPointer>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::helper {

class FileTransferService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isTransferring READ isTransferring NOTIFY isTransferringChanged)
    Q_PROPERTY(bool isDropTargetActive READ isDropTargetActive WRITE setDropTargetActive NOTIFY
                   isDropTargetActiveChanged)
    Q_PROPERTY(int queuedGuestFileCount READ queuedGuestFileCount NOTIFY queuedGuestFileCountChanged)

public:
    explicit FileTransferService(QObject* parent = nullptr);
    ~FileTransferService() override;

    // Replaces the client that every later operation uses.
    void configure(std::shared_ptr<kit::PelkoClientProtocol> client);

    // Uploads: queues the files as one new batch and starts the next upload when none runs.
    void sendFiles(const std::vector<FileWithRelativePath>& files);
    // Forgets the finished records (completed or failed), keeping the others in order.
    void clearCompletedTransfers();
    // Marks every active record failed "Cancelled"; uploads under way and waiting files go on.
    void cancelAllTransfers();
    // The VM is asked to go down: an upload that fails from now on was cut short (or refused) by
    // its way down. A guest may refuse to go, so the waiting files are still sent.
    void stopBegins();
    // The files dropped on the window that the guest has not received whole and will not: the
    // uploads the VM's way down cut short, the one under way, and the ones still waiting, each by
    // the path it was dropped with, in the order they were queued.
    std::vector<std::string> filesNotSentWhole() const;

    // Files the guest offers: the event stream's list replaces ours.
    void updateQueuedFiles(std::vector<std::string> paths);
    // Fetches every offered file into Downloads; the guest's queue is cleared only when all arrived.
    void fetchAllGuestFiles();
    // Declines the offered files: the guest empties its queue.
    void clearGuestFileQueue();
    // Fetches one guest file with a transfer record, into Downloads or where the user chooses
    // in a save panel.
    void fetchFile(const std::string& path, bool showSavePanel);
    // The guest's queue as the agent lists it now; fails notConnected without a client.
    void listGuestFiles(platform::Completion<std::vector<std::string>> completion);

    const std::vector<FileTransfer>& transfers() const { return m_transfers; }
    bool isTransferring() const { return m_isTransferring; }
    bool isDropTargetActive() const { return m_isDropTargetActive; }
    void setDropTargetActive(bool active);
    const std::optional<std::string>& lastError() const { return m_lastError; }
    int queuedGuestFileCount() const { return m_queuedGuestFileCount; }
    const std::vector<std::string>& queuedGuestFilePaths() const { return m_queuedGuestFilePaths; }

signals:
    void transfersChanged();
    void isTransferringChanged();
    void isDropTargetActiveChanged();
    void lastErrorChanged();
    void queuedGuestFileCountChanged();

private:
    // A waiting upload with the batch it was queued in and whether it ends that batch.
    struct PendingFile {
        FileWithRelativePath file;
        std::string batchID;
        bool isLastInBatch = false;
    };
    struct FetchRun;

    void processNextFile();
    void startUpload(const PendingFile& pending, const std::filesystem::path& source, std::int64_t size,
                     std::optional<std::int64_t> permissions, const QUuid& id);
    void finishUpload(const QUuid& id, FileTransferState state, std::optional<std::string> error);
    void updateTransferState(const QUuid& id, FileTransferState state);
    void updateIsTransferring();
    void setIsTransferring(bool transferring);
    void setLastError(std::string message);
    void setQueuedGuestFileCount(int count);
    void appendTransfer(FileTransfer transfer);

    static void fetchNext(const std::shared_ptr<FetchRun>& run);
    static void finishFetchAll(const std::shared_ptr<FetchRun>& run);
    // Saves a fetched file into Downloads, or at the place the user chose, and records the outcome
    // while the service is there.
    static void saveFetched(const QPointer<FileTransferService>& service, const QUuid& id,
                            const kit::FetchedFile& file, std::optional<std::filesystem::path> chosen);
    void showSavePanelAsync(const std::string& suggestedFilename,
                            std::function<void(std::optional<std::filesystem::path>)> completion);

    std::vector<FileTransfer> m_transfers;
    bool m_isTransferring = false;
    bool m_isDropTargetActive = false;
    std::optional<std::string> m_lastError;
    int m_queuedGuestFileCount = 0;
    std::vector<std::string> m_queuedGuestFilePaths;
    std::shared_ptr<kit::PelkoClientProtocol> m_client;
    std::deque<PendingFile> m_pendingFiles;
    bool m_isProcessingQueue = false;
    // The upload under way, by the path it was dropped with.
    std::optional<std::string> m_uploadUnderWay;
    bool m_stopping = false;
    std::vector<std::string> m_cutByStop;
};

}  // namespace pelko::helper
