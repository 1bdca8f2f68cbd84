#pragma once
// Turns SIGTERM (sent by `quenby stop` for a graceful shutdown, and by a desktop session's
// logout), SIGINT (Ctrl-C in the terminal that started it) and SIGHUP (that terminal closing) into a
// Qt signal on the main thread, so that they take the application's normal quit road instead of
// ending the process on the spot.

#include "platform/files/UniqueFd.h"

#include <QObject>

#include <signal.h>

#include <array>

class QSocketNotifier;

namespace pelko::helper {

class TerminationSignalNotifier : public QObject {
    Q_OBJECT

public:
    static constexpr std::array<int, 3> signalNumbers{SIGTERM, SIGINT, SIGHUP};

    // One at a time per process; the previous dispositions come back on destruction.
    explicit TerminationSignalNotifier(QObject* parent = nullptr);
    ~TerminationSignalNotifier() override;

signals:
    void terminationRequested();

private:
    void drain();

    platform::UniqueFd m_readEnd;
    platform::UniqueFd m_writeEnd;
    QSocketNotifier* m_notifier = nullptr;
    std::array<struct sigaction, signalNumbers.size()> m_previous{};
};

}  // namespace pelko::helper
