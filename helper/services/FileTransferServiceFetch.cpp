// The fetch half: what the guest offers, fetched into Downloads on the main thread, one file
// after another. A run keeps its own list and client, so it ends even when the service is gone;
// only its effects on the service's state are skipped then.
#include "helper/common/HelperLog.h"
#include "helper/services/FileTransferSaver.h"
#include "helper/services/FileTransferService.h"
#include "kit/bundle/PathStandardization.h"
#include "kit/protocol/PelkoClientError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/DownloadsFolder.h"
#include "platform/text/ByteText.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

namespace pelko::helper {

namespace fs = std::filesystem;
using platform::DispatchQueue;

namespace {

// The fetch-all lines go to the system log.
void fetchLog(const std::string& line) {
    helperLog(platform::textOfBytes(line));
}

// The separator goes in only once the result holds some text, so {"a", "b"} with ", " gives "a,
// b", a single text stands alone and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
    std::string result;
    for (const auto& text : texts)
        result += (result.empty() ? "" : separator) + text;
    return result;
}

// A list as the log shows it: ["/a", "/b"].
std::string listText(const std::vector<std::string>& texts) {
    // Each path is quoted before joining, so a path that itself contains a comma or a space can
    // still be told apart in the log line. Quotes inside a path are not escaped.
    std::vector<std::string> quoted;
    for (const auto& text : texts)
        quoted.push_back("\"" + text + "\"");
    return "[" + joined(quoted, ", ") + "]";
}

// Shows the folder of the saved files in the file manager.
void revealFolder(const fs::path& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

}  // namespace

// The state of one fetch-all, held by shared pointer in the callback under way, which is what
// keeps it alive between two files. Each path handled ends up in exactly one of saved and
// failedNames. The client is held strongly, so a later configure() does not change it for this
// run; the service is held weakly and must be tested before each use.
struct FileTransferService::FetchRun {
    std::shared_ptr<kit::PelkoClientProtocol> client;
    std::vector<std::string> paths;
    fs::path folder;
    QPointer<FileTransferService> service;
    // Index of the path to fetch next; the run is over when it equals paths.size().
    std::size_t next = 0;
    std::vector<fs::path> saved;
    std::vector<std::string> failedNames;
};

void FileTransferService::updateQueuedFiles(std::vector<std::string> paths) {
    m_queuedGuestFilePaths = std::move(paths);
    setQueuedGuestFileCount(static_cast<int>(m_queuedGuestFilePaths.size()));
}

void FileTransferService::fetchAllGuestFiles() {
    fetchLog(std::string("[FileTransfer] fetchAllGuestFiles called, pelkoClient=") +
             (m_client ? "present" : "NIL") +
             ", queuedPaths=" + std::to_string(m_queuedGuestFilePaths.size()));
    if (!m_client) {
        fetchLog("[FileTransfer] ERROR: pelkoClient is nil — cannot fetch files");
        setLastError("Not connected to guest");
        return;
    }
    // The run works on a copy, because the event stream may replace the member list through
    // updateQueuedFiles while files are still arriving.
    const std::vector<std::string> paths = m_queuedGuestFilePaths;
    fetchLog("[FileTransfer] Using " + std::to_string(paths.size()) +
             " file path(s) from event stream: " + listText(paths));
    // The count is set to 0 here even if it already is 0, so that the toolbar hears the change
    // signal and drops an offer that no longer stands.
    if (paths.empty()) {
        fetchLog("[FileTransfer] No files to fetch — clearing stale toolbar state");
        m_queuedGuestFilePaths.clear();
        setQueuedGuestFileCount(0);
        return;
    }
    fs::path folder;
    // The folder is settled before the first request. If it cannot be had, the guest is asked for
    // nothing and its queue stays as it was.
    try {
        folder = platform::downloadsFolder();
    } catch (const platform::DownloadsFolderError& error) {
        fetchLog(std::string("[FileTransfer] ERROR: ") + error.what());
        setLastError(error.what());
        return;
    }
    auto run = std::make_shared<FetchRun>();
    run->client = m_client;
    run->paths = paths;
    run->folder = folder;
    run->service = this;
    fetchNext(run);
}

// Starts one fetch and returns; the reply's block on the main queue calls it again, so a long list
// does not deepen the stack and two files never travel at once. With three paths, the calls that
// find next at 0, 1 and 2 each start a fetch, and the fourth finds 3 and finishes the run.
void FileTransferService::fetchNext(const std::shared_ptr<FetchRun>& run) {
    if (run->next == run->paths.size()) {
        finishFetchAll(run);
        return;
    }
    // The index moves on before the request is made, so a file that fails is not tried again in
    // this run.
    const std::string path = run->paths[run->next++];
    fetchLog("[FileTransfer] Fetching: " + path);
    run->client->fetchFile(path, [run, path](platform::Result<kit::FetchedFile> result) {
        // The reply is handled on the main queue, which keeps the run's lists and the service on
        // one thread.
        DispatchQueue::main().async([run, path, result] {
            // A failed fetch and a failed save both end in the catch below: the file is noted as
            // failed and the run goes on with the next one.
            try {
                const fs::path saved = FileTransferSaver::saveInFolder(result.value(), run->folder);
                run->saved.push_back(saved);
                fetchLog("[FileTransfer] Fetched: " + saved.filename().string());
            } catch (...) {
                fetchLog("[FileTransfer] Failed to fetch " + path + ": " +
                         platform::describeError(std::current_exception()));
                // The user's message gets the bare file name; the full path is in the log line
                // above.
                run->failedNames.push_back(kit::lastPathComponent(path));
            }
            fetchNext(run);
        });
    });
}

// Runs once, after the last file. The folder is shown if at least one file was saved, even when
// others failed. After a failure the guest keeps its whole queue, so a second fetch-all brings
// every file again, and those saved the first time arrive once more under a free name such as "a
// (1).txt".
void FileTransferService::finishFetchAll(const std::shared_ptr<FetchRun>& run) {
    if (!run->saved.empty())
        revealFolder(run->folder);
    if (!run->failedNames.empty()) {
        if (run->service)
            run->service->setLastError("Failed to fetch: " + joined(run->failedNames, ", "));
        fetchLog("[FileTransfer] " + std::to_string(run->failedNames.size()) +
                 " file(s) failed, queue NOT cleared");
        return;
    }
    // The request goes through the run's own client, so the guest that delivered the files is the
    // one told to drop them, even if the service is gone by now.
    run->client->clearFileQueue([run](platform::Result<void> result) {
        DispatchQueue::main().async([run, result] {
            if (result.ok()) {
                if (run->service) {
                    run->service->m_queuedGuestFilePaths.clear();
                    run->service->setQueuedGuestFileCount(0);
                }
                fetchLog("[FileTransfer] Cleared guest file queue");
            } else {
                fetchLog("[FileTransfer] ERROR clearing queue: " + result.errorMessage());
                if (run->service)
                    run->service->setLastError("Failed to clear queue: " + result.errorMessage());
            }
        });
    });
}

// On success only the count drops to 0; the path list stays until the next updateQueuedFiles or a
// completed fetch-all. Without a client it returns silently and leaves lastError alone, unlike the
// fetch methods.
void FileTransferService::clearGuestFileQueue() {
    if (!m_client)
        return;
    m_client->clearFileQueue([service = QPointer(this)](platform::Result<void> result) {
        DispatchQueue::main().async([service, result] {
            if (!service)
                return;
            if (result.ok())
                service->setQueuedGuestFileCount(0);
            else
                service->setLastError("Failed to clear guest file queue: " + result.errorMessage());
        });
    });
}

void FileTransferService::fetchFile(const std::string& path, bool showSavePanel) {
    if (!m_client) {
        setLastError("Not connected to guest");
        return;
    }
    FileTransfer record(kit::lastPathComponent(path), 0, FileTransfer::TransferDirection::guestToHost);
    record.state = FileTransferState::preparing();
    // The id is copied out first because the record is moved into the list on the next line; the
    // callbacks find the record by this id alone.
    const QUuid id = record.id;
    appendTransfer(std::move(record));
    setIsTransferring(true);
    // The client reports only the final result of a fetch, so the record stands at one half until
    // the outcome is known.
    updateTransferState(id, FileTransferState::transferring(0.5));

    m_client->fetchFile(
        path, [service = QPointer(this), id, showSavePanel](platform::Result<kit::FetchedFile> result) {
            DispatchQueue::main().async([service, id, showSavePanel, result] {
                // The file is saved even when the service has gone since; only its record is not.
                if (result.ok() && !showSavePanel) {
                    saveFetched(service, id, result.value(), std::nullopt);
                    return;
                }
                if (!service)
                    return;
                if (!result.ok()) {
                    service->updateTransferState(id, FileTransferState::failed(result.errorMessage()));
                    service->setLastError("Fetch failed: " + result.errorMessage());
                    service->updateIsTransferring();
                    return;
                }
                // The file is copied into the panel's completion, since the user may answer long
                // after this block has returned.
                const kit::FetchedFile file = result.value();
                service->showSavePanelAsync(FileTransferSaver::plainFileName(file.filename),
                                            [service, id, file](std::optional<fs::path> chosen) {
                                                if (!service)
                                                    return;
                                                if (!chosen) {
                                                    // Dismissing the panel fails the record but sets no
                                                    // lastError, as it was the user's own choice.
                                                    service->updateTransferState(
                                                        id, FileTransferState::failed("Save cancelled"));
                                                    service->updateIsTransferring();
                                                    return;
                                                }
                                                saveFetched(service, id, file, chosen);
                                            });
            });
        });
}

// Saves first and looks at the service afterwards, so the file is written whether or not anyone is
// left to record it. Whatever is thrown, including a missing Downloads folder, becomes a failed
// state and does not leave this method.
void FileTransferService::saveFetched(const QPointer<FileTransferService>& service, const QUuid& id,
                                      const kit::FetchedFile& file, std::optional<fs::path> chosen) {
    std::optional<FileTransferState> outcome;
    try {
        fs::path destination;
        if (chosen) {
            FileTransferSaver::saveAt(file, *chosen);
            destination = *chosen;
        } else {
            // The path actually used is kept, since the name may differ from the guest's when that
            // one is taken.
            destination = FileTransferSaver::saveInFolder(file, platform::downloadsFolder());
        }
        outcome = FileTransferState::completed(destination.string());
        // The folder is shown only for a place the user picked; a plain save into Downloads opens
        // no window.
        if (chosen)
            revealFolder(destination.parent_path());
    } catch (...) {
        outcome = FileTransferState::failed(platform::describeError(std::current_exception()));
    }
    if (!service)
        return;
    service->updateTransferState(id, *outcome);
    if (outcome->kind() == FileTransferState::Kind::failed)
        service->setLastError("Fetch failed: " + outcome->text());
    service->updateIsTransferring();
}

// Opens the panel without blocking and reports the choice later, or nullopt when it is dismissed.
// The panel has no parent and deletes itself on closing. The service is the context of the
// connection, so if it is destroyed while the panel is open, the completion is not called.
void FileTransferService::showSavePanelAsync(const std::string& suggestedFilename,
                                             std::function<void(std::optional<fs::path>)> completion) {
    auto* panel = new QFileDialog(nullptr, QString(),
                                  QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    panel->setObjectName("fetchSavePanel");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->selectFile(QString::fromStdString(suggestedFilename));
    connect(panel, &QFileDialog::finished, this, [panel, completion](int response) {
        const QStringList chosen = panel->selectedFiles();
        if (response == QDialog::Accepted && !chosen.isEmpty())
            completion(fs::path(chosen.front().toStdString()));
        else
            completion(std::nullopt);
    });
    panel->show();
}

// Without a client the completion runs before this method returns. Otherwise it goes to the client
// as it is; unlike the other operations here, this one does not move the answer to the main queue.
void FileTransferService::listGuestFiles(platform::Completion<std::vector<std::string>> completion) {
    if (!m_client) {
        completion(platform::Result<std::vector<std::string>>::failure(
            std::make_exception_ptr(kit::PelkoClientError::notConnected())));
        return;
    }
    m_client->listFiles(std::move(completion));
}

}  // namespace pelko::helper
