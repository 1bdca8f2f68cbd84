#pragma once
// Turns SIGTERM (sent by `quenby stop` for a graceful shutdown, and by a desktop session's
// logout) into a Qt signal on the main thread, so that it can take the application's normal
// quit road instead of ending the process on the spot.

#include "platform/files/UniqueFd.h"

#include <QObject>

#include <signal.h>

class QSocketNotifier;

namespace pelko::helper {

class TerminationSignalNotifier : public QObject {
    Q_OBJECT

public:
    // One at a time per process; the previous disposition comes back on destruction.
    explicit TerminationSignalNotifier(QObject* parent = nullptr);
    ~TerminationSignalNotifier() override;

signals:
    void terminationRequested();

private:
    void drain();

    platform::UniqueFd m_readEnd;
    platform::UniqueFd m_writeEnd;
    QSocketNotifier* m_notifier = nullptr;
    struct sigaction m_previous {};
};

}  // namespace pelko::helper
