// Launch order matters for the failure roads: the disks first (a disk in use or not installed
// fails before anything is made), then the folder and the process, each undone by its owner.
#include "platform/virt/RunningGuest.h"

#include "platform/files/RegularFileReader.h"
#include "platform/virt/GuestStartProgress.h"
#include "platform/virt/ProcessStat.h"
#include "platform/virt/VirtError.h"

#include <signal.h>

#include <thread>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void checkInstalled(const fs::path& disk) {
    std::string magic;
    try {
        magic = RegularFileReader::readStart(disk, 8);
    } catch (const RegularFileError&) {
    }
    if (magic != "PKVMBOOT")
        throw VirtError(VirtError::Code::invalidDiskImage,
                        "The disk image '" + disk.string() +
                            "' holds no installed operating system; install one before starting the virtual "
                            "machine.");
}

// Whether every thread of the process is stopped (or gone).
bool allThreadsStopped(pid_t pid) {
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        const auto stat = readProcessStat(task.path() / "stat");
        if (!stat)
            continue;
        const char state = stat->state;
        if (state != 'T' && state != 't' && state != 'Z' && state != 'X')
            return false;
    }
    return true;
}

}  // namespace

std::string RunningGuest::describe(ChildProcess::ExitStatus status) {
    return status.signaled ? "signal " + std::to_string(status.value)
                           : "exit status " + std::to_string(status.value);
}

std::unique_ptr<RunningGuest> RunningGuest::launch(const Disks& disks, const GuestLaunch& launch,
                                                   std::function<void()> onExit) {
    std::unique_ptr<RunningGuest> guest(new RunningGuest);
    for (const fs::path& disk : disks.writable)
        guest->m_diskLocks.push_back(std::make_unique<DiskImageLock>(disk));
    if (!disks.boot)
        throw VirtError(VirtError::Code::invalidVirtualMachineConfiguration,
                        "The virtual machine has no disk image to start from.");
    checkInstalled(*disks.boot);

    guest->m_folder = RuntimeFolder::claim();
    guest->m_runtimeFolder = guest->m_folder->path();
    guest->m_address = guest->m_folder->address();
    const fs::path program = GuestLaunch::program();
    guest->m_process = ChildProcess::start(
        program, launch.arguments(program, guest->m_folder->path(), guest->m_folder->address()),
        [onExit = std::move(onExit)](ChildProcess::ExitStatus) {
            if (onExit)
                onExit();
        },
        guest->m_folder->reservation());

    // The time limit runs from the guest's last step: a guest that prepares a large working copy
    // takes as long as that needs, one that stopped getting anywhere fails.
    auto deadline = Clock::now() + readinessTimeout;
    auto nextLook = Clock::now();
    std::string progress;
    for (;;) {
        if (const auto status = guest->m_process->exitStatus())
            throw VirtError(
                VirtError::Code::internalError,
                "The virtual machine failed to start: its guest ended (" + describe(*status) + ").");
        if (guestSocketAccepts(guest->controlPath()))
            return guest;
        const auto now = Clock::now();
        if (now >= nextLook) {
            nextLook = now + GuestStartProgress::writeInterval;
            if (std::string seen = GuestStartProgress::read(guest->m_runtimeFolder); seen != progress) {
                progress = std::move(seen);
                deadline = now + readinessTimeout;
            }
        }
        if (now >= deadline)
            throw VirtError(
                VirtError::Code::internalError,
                "The virtual machine failed to start: its guest made no progress towards being ready "
                "for " +
                    std::to_string(readinessTimeout.count()) + " seconds.");
        // A failed connect to a local socket costs little, and the start waits on this.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

RunningGuest::~RunningGuest() {
    end();
}

void RunningGuest::end() {
    std::lock_guard lock(m_mutex);
    if (m_process)
        m_process->kill();
    m_folder.reset();
    m_diskLocks.clear();
}

fs::path RunningGuest::vsockPath(std::uint32_t port) const {
    return m_runtimeFolder / ("vsock-" + std::to_string(port) + ".sock");
}

void RunningGuest::pause() {
    m_process->sendSignal(SIGSTOP);
    // A thread in uninterruptible sleep stops only when it wakes; give it a while.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!allThreadsStopped(m_process->pid())) {
        if (m_process->exitStatus())
            break;
        if (Clock::now() >= deadline) {
            m_process->sendSignal(SIGCONT);
            throw VirtError(VirtError::Code::internalError, "The virtual machine did not pause in time.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (const auto status = m_process->exitStatus())
        throw VirtError(VirtError::Code::internalError,
                        "The virtual machine stopped while pausing (" + describe(*status) + ").");
}

void RunningGuest::resume() {
    m_process->sendSignal(SIGCONT);
}

ChildProcess::ExitStatus RunningGuest::kill() {
    return m_process->kill();
}

}  // namespace pelko::platform
