// The self-pipe trick: the handler only writes one byte, which is async-signal-safe.
#include "helper/runtime/TerminationSignalNotifier.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace pelko::helper {

namespace {

// A signal handler gets no context argument, so the descriptor it writes to has to be global. It
// is set before the handlers are installed and cleared only after the previous ones are back.
int writeEnd = -1;

void onTerminationSignal(int) {
    // The signal may interrupt code between a failed call and its look at errno, which write()
    // could otherwise change.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}

}  // namespace

TerminationSignalNotifier::TerminationSignalNotifier(QObject* parent) : QObject(parent) {
    int ends[2];
    // Non-blocking on both ends: a full buffer cannot hang the handler, and the read that finds
    // nothing more ends drain().
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        throw std::runtime_error("Could not create the pipe for termination signals.");
    m_readEnd.reset(ends[0]);
    m_writeEnd.reset(ends[1]);
    writeEnd = m_writeEnd.get();
    m_notifier = new QSocketNotifier(m_readEnd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignalNotifier::drain);

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < signalNumbers.size(); ++i)
        ::sigaction(signalNumbers[i], &action, &m_previous[i]);
}

TerminationSignalNotifier::~TerminationSignalNotifier() {
    for (std::size_t i = 0; i < signalNumbers.size(); ++i)
        ::sigaction(signalNumbers[i], &m_previous[i], nullptr);
    writeEnd = -1;
    // Deleted here because the descriptors, being members, close before QObject would delete its
    // children, and the notifier must not outlive the descriptor it watches.
    delete m_notifier;
}

// Signals that arrive before the event loop gets here are merged into one terminationRequested().
void TerminationSignalNotifier::drain() {
    char buffer[64];
    bool received = false;
    while (::read(m_readEnd.get(), buffer, sizeof buffer) > 0)
        received = true;
    if (received)
        emit terminationRequested();
}

}  // namespace pelko::helper
