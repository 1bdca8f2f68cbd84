/*
 * Follows and signals a process through a pidfd, which keeps referring to the same process even if
 * its number is reused. Attaching opens the pidfd and checks that the process is alive; from then
 * on a socket notifier reports its end through the event loop. Signals are sent through the pidfd
 * as well, never by number.
 */
#include "app/shell/HelperProcess.h"

#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelko::app {

namespace fs = std::filesystem;

namespace {

// Refuses 0, negative numbers and 1, which is init.
int openPidfd(qint64 pid) {
    if (pid < 2)
        return -1;
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
}

// A pidfd becomes readable when its process ends; the zero timeout makes this a check without
// waiting.
bool hasEnded(int pidfd) {
    pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) > 0;
}

bool runsAsThisUser(qint64 pid) {
    struct stat status {};
    const auto folder = "/proc/" + std::to_string(pid);
    return ::stat(folder.c_str(), &status) == 0 && status.st_uid == ::getuid();
}

bool runsProgram(qint64 pid, const fs::path& executable) {
    std::error_code error;
    const fs::path running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error)
        return false;
    // The exe link holds a resolved path, so the expected one has its symlinks resolved before
    // they are compared.
    const fs::path expected = fs::weakly_canonical(executable, error);
    return !error && running == expected;
}

}  // namespace

std::unique_ptr<HelperProcess> HelperProcess::attach(qint64 pid) {
    platform::UniqueFd pidfd(openPidfd(pid));
    if (!pidfd || hasEnded(pidfd.get()))
        return nullptr;
    return std::unique_ptr<HelperProcess>(new HelperProcess(pid, std::move(pidfd)));
}

std::unique_ptr<HelperProcess> HelperProcess::attachVerified(qint64 pid, const fs::path& executable) {
    // The pidfd pins the identifier first, so what /proc says afterwards is about this process.
    auto process = attach(pid);
    // The final check matters: a process still alive now kept its number throughout, so the /proc
    // answers were about it and not about a successor.
    if (!process || !runsAsThisUser(pid) || !runsProgram(pid, executable) || hasEnded(process->m_pidfd.get()))
        return nullptr;
    return process;
}

HelperProcess::HelperProcess(qint64 pid, platform::UniqueFd pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {
    m_notifier = new QSocketNotifier(m_pidfd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HelperProcess::markTerminated);
}

HelperProcess::~HelperProcess() {
    // Deleted here while the pidfd is still open; as a child object it would otherwise go only
    // after the members had closed it.
    delete m_notifier;
}

bool HelperProcess::isTerminated() const {
    // The flag changes only when the event loop runs, so the pidfd is asked directly as well.
    return m_terminated || hasEnded(m_pidfd.get());
}

void HelperProcess::terminate() const {
    if (!m_terminated)
        ::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGTERM, nullptr, 0);
}

void HelperProcess::endThenDelete(std::chrono::milliseconds grace) {
    if (isTerminated()) {
        deleteLater();
        return;
    }
    // From here the object deletes itself, so no unique_ptr may still own it.
    connect(this, &HelperProcess::terminated, this, &QObject::deleteLater);
    terminate();
    // With this object as its context, the timer is dropped if the process ends and the object is
    // deleted within the grace period.
    QTimer::singleShot(grace, this, [this] {
        if (!isTerminated())
            ::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGKILL, nullptr, 0);
    });
}

void HelperProcess::markTerminated() {
    // The pidfd stays readable after the end, so an enabled notifier would keep firing.
    m_notifier->setEnabled(false);
    if (m_terminated)
        return;
    m_terminated = true;
    emit terminated();
}

}  // namespace pelko::app
