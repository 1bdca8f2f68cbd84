#pragma once
// A helper process that a run session controls: held by a pidfd, so that its end is seen at once
// (also a crash or kill -9 that posts nothing) and a signal can never reach a process that took
// its identifier over later.

#include "platform/files/UniqueFd.h"

#include <QObject>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace pelko::app {

class HelperProcess : public QObject {
    Q_OBJECT
public:
    // Nothing when no process has that identifier (or it has ended).
    static std::unique_ptr<HelperProcess> attach(qint64 pid);
    // The same, only for a process of this user whose program is `executable`: a helper found
    // again through a lock file, which may name any process.
    static std::unique_ptr<HelperProcess> attachVerified(qint64 pid, const std::filesystem::path& executable);

    ~HelperProcess() override;

    qint64 processIdentifier() const { return m_pid; }
    bool isTerminated() const;
    // The ordinary request to quit (SIGTERM, which the helper answers as its Quit command).
    void terminate() const;
    // Asks the process to quit and kills it when it has not ended within `grace`; the object then
    // belongs to itself and is deleted once the process has ended.
    void endThenDelete(std::chrono::milliseconds grace);

signals:
    void terminated();

private:
    HelperProcess(qint64 pid, platform::UniqueFd pidfd);
    void markTerminated();

    qint64 m_pid;
    platform::UniqueFd m_pidfd;
    QSocketNotifier* m_notifier = nullptr;
    bool m_terminated = false;
};

}  // namespace pelko::app
