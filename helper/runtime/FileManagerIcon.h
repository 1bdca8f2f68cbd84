#pragma once
// The picture the file manager shows for the bundle and the helper's copy. Setting it runs gio,
// which takes tens of milliseconds, so it is done on a queue of its own and the main thread never
// waits for it. Each folder gets each change once: asking again for what was asked last does
// nothing, and once the desktop has said it keeps no custom icons nothing more is tried.
// Main thread only.

#include "platform/desktop/Workspace.h"
#include "platform/dispatch/DispatchQueue.h"

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace pelko::helper {

class FileManagerIcon {
public:
    // Gives the folder the picture, or none; runs on the queue.
    using Change = std::function<platform::Workspace::CustomIconOutcome(
        const QString& folder, const std::optional<QString>& iconFile)>;

    // Through the desktop (platform::Workspace) unless told otherwise.
    explicit FileManagerIcon(Change change = {});
    // Waits for the changes already asked for, so none runs on into the end of the process.
    ~FileManagerIcon();
    FileManagerIcon(const FileManagerIcon&) = delete;
    FileManagerIcon& operator=(const FileManagerIcon&) = delete;

    void show(const QString& folder, const QString& iconFile);
    void remove(const QString& folder);

private:
    void request(const QString& folder, const std::optional<QString>& iconFile);

    Change m_change;
    // What each folder was last asked to show (none: no picture).
    std::map<QString, std::optional<QString>> m_asked;
    // Set on the queue once the desktop has refused for want of custom icons.
    std::shared_ptr<std::atomic<bool>> m_unsupported = std::make_shared<std::atomic<bool>>(false);
    // Made at the first change.
    std::shared_ptr<platform::DispatchQueue> m_queue;
};

}  // namespace pelko::helper
