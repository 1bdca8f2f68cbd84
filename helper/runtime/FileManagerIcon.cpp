/*
 * Turns requests for a folder's picture into queued tasks: the caller's side drops repeats, and a
 * flag shared with the tasks ends all further changes once one reports unsupported.
 */
#include "helper/runtime/FileManagerIcon.h"

namespace pelko::helper {

namespace {

platform::Workspace::CustomIconOutcome changeThroughTheDesktop(const QString& folder,
                                                               const std::optional<QString>& iconFile) {
    return iconFile ? platform::Workspace::setCustomIcon(folder, *iconFile)
                    : platform::Workspace::removeCustomIcon(folder);
}

}  // namespace

FileManagerIcon::FileManagerIcon(Change change)
    : m_change(change ? std::move(change) : Change(changeThroughTheDesktop)) {}

// The queue's own end finishes what it was given; the tasks hold copies of all they use.
FileManagerIcon::~FileManagerIcon() = default;

void FileManagerIcon::show(const QString& folder, const QString& iconFile) {
    request(folder, iconFile);
}

void FileManagerIcon::remove(const QString& folder) {
    request(folder, std::nullopt);
}

void FileManagerIcon::request(const QString& folder, const std::optional<QString>& iconFile) {
    const auto asked = m_asked.find(folder);
    // Compares with the last request, not its outcome, so repeating a failed change does nothing
    // until the folder is asked for something else. Show A, show A, remove, show A queues three
    // tasks. A first remove is queued too, as the folder has no entry yet.
    if ((asked != m_asked.end() && asked->second == iconFile) || m_unsupported->load())
        return;
    m_asked[folder] = iconFile;
    if (!m_queue)
        m_queue = platform::DispatchQueue::makeSerial("org.pelkovm.helper.fileManagerIcon",
                                                      platform::QualityOfService::utility);
    m_queue->async([change = m_change, unsupported = m_unsupported, folder, iconFile] {
        // Tasks queued before the flag was set are stopped here.
        if (unsupported->load())
            return;
        if (change(folder, iconFile) == platform::Workspace::CustomIconOutcome::unsupported)
            unsupported->store(true);
    });
}

}  // namespace pelko::helper
