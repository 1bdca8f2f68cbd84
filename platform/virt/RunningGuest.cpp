// Launch order matters for the failure roads: the disks first (a disk in use or not installed
// fails before anything is made), then the folder and the process, each undone by its owner.
#include "platform/virt/RunningGuest.h"

#include "platform/files/RegularFileReader.h"
#include "platform/virt/GuestStartProgress.h"
#include "platform/virt/GuestWarden.h"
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

// How long a pause waits for the guest's threads, and then for its programs, to stand still: a
// thread in uninterruptible sleep stops only when it wakes.
constexpr auto pauseTimeLimit = std::chrono::seconds(5);

}  // namespace

std::string RunningGuest::describe(ChildProcess::ExitStatus status) {
    return status.signaled ? "signal " + std::to_string(status.value)
                           : "exit status " + std::to_string(status.value);
}

std::unique_ptr<RunningGuest> RunningGuest::launch(const Disks& disks, const GuestLaunch& launch,
                                                   std::function<void()> onExit, std::stop_token stop) {
    std::unique_ptr<RunningGuest> guest(new RunningGuest);
    // A machine that has just ended may still hold its disks while its warden ends the guest's
    // programs (up to its end time): a start right after it waits for them rather than failing.
    for (const fs::path& disk : disks.writable)
        guest->m_diskLocks.push_back(
            std::make_unique<DiskImageLock>(disk, GuestWarden::endTime + std::chrono::seconds(1)));
    if (!disks.boot)
        throw VirtError(VirtError::Code::invalidVirtualMachineConfiguration,
                        "The virtual machine has no disk image to start from.");
    checkInstalled(*disks.boot);

    guest->m_folder = RuntimeFolder::claim();
    guest->m_runtimeFolder = guest->m_folder->path();
    guest->m_address = guest->m_folder->address();
    const fs::path program = GuestLaunch::program();
    // The warden holds the disks too, so that they stay locked until the guest's programs are
    // gone, also when this process is killed first.
    std::vector<int> handedOver = {guest->m_folder->reservation()};
    for (const auto& lock : guest->m_diskLocks)
        handedOver.push_back(lock->descriptor());
    guest->m_process = ChildProcess::start(
        program,
        GuestWarden::arguments(
            program, guest->m_folder->path(), true, launch.bounds(),
            launch.arguments(program, guest->m_folder->path(), guest->m_folder->address())),
        [onExit = std::move(onExit)](ChildProcess::ExitStatus) {
            if (onExit)
                onExit();
        },
        handedOver);

    // The time limit runs from the guest's last step: a guest that prepares a large working copy
    // takes as long as that needs, one that stopped getting anywhere fails.
    auto deadline = Clock::now() + readinessTimeout;
    auto nextLook = Clock::now();
    std::string progress;
    for (;;) {
        // The guest and what it started end with `guest`, as the machine's stop ends them.
        if (stop.stop_requested())
            throw VirtError(VirtError::Code::internalError, stoppedWhileStarting);
        if (const auto status = guest->m_process->exitStatus())
            throw VirtError(
                VirtError::Code::internalError,
                "The virtual machine failed to start: its guest ended (" + describe(*status) + ").");
        if (guestSocketAccepts(guest->controlPath())) {
            guest->holdGuest();
            return guest;
        }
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

void RunningGuest::holdGuest() {
    // The guest made the socket, so it is the warden's child, and its only one while it lives.
    for (const ProcessEntry& child : ProcessTree::childrenOf(m_process->pid())) {
        if (child.ended())
            continue;
        if (UniqueFd held = ProcessTree::hold(child)) {
            m_guestPid = child.pid;
            m_guest = std::move(held);
            // The cage, found from the guest inside it (a scope of the user's service manager
            // may hold it): it is ended here should its warden not have ended it.
            m_cage = GuestCage::ofProcess(m_guestPid);
            return;
        }
    }
    const auto status = m_process->waitForExit(std::chrono::seconds(2 * GuestWarden::endTime));
    throw VirtError(VirtError::Code::internalError,
                    "The virtual machine failed to start: its guest ended" +
                        (status ? " (" + describe(*status) + ")." : std::string(".")));
}

RunningGuest::~RunningGuest() {
    end();
}

void RunningGuest::end() {
    std::lock_guard lock(m_mutex);
    if (m_process)
        endWarden();
    m_folder.reset();
    m_diskLocks.clear();
}

fs::path RunningGuest::vsockPath(std::uint32_t port) const {
    return m_runtimeFolder / ("vsock-" + std::to_string(port) + ".sock");
}

void RunningGuest::pause() {
    ProcessTree::signal(m_guest, SIGSTOP);
    const auto deadline = Clock::now() + pauseTimeLimit;
    while (!ProcessTree::standsStill(m_guestPid)) {
        if (ProcessTree::hasEnded(m_guest))
            break;
        if (Clock::now() >= deadline) {
            ProcessTree::signal(m_guest, SIGCONT);
            throw VirtError(VirtError::Code::internalError, "The virtual machine did not pause in time.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ProcessTree::hasEnded(m_guest)) {
        // The warden ends with the guest's status once it has ended the guest's programs.
        const auto status = m_process->waitForExit(std::chrono::seconds(3 * GuestWarden::endTime));
        throw VirtError(VirtError::Code::internalError,
                        "The virtual machine stopped while pausing" +
                            (status ? " (" + describe(*status) + ")." : std::string(".")));
    }
    // The stopped guest starts nothing more; what its programs start meanwhile is met by the
    // freeze's next round. One held up in the kernel stops as it leaves it, with the signal sent.
    std::lock_guard lock(m_frozenMutex);
    ProcessTree::freezeBelow(m_guestPid, {}, m_frozen, Clock::now() + pauseTimeLimit);
}

void RunningGuest::resume() {
    {
        std::lock_guard lock(m_frozenMutex);
        ProcessTree::thaw(m_frozen);
    }
    resumeGuestOnly();
}

void RunningGuest::resumeGuestOnly() {
    ProcessTree::signal(m_guest, SIGCONT);
}

ChildProcess::ExitStatus RunningGuest::kill() {
    return endWarden();
}

ChildProcess::ExitStatus RunningGuest::endWarden() {
    // The warden ends the guest and then its programs, which a SIGKILL of the warden would leave
    // running; one that does not end in time is killed.
    m_process->sendSignal(SIGTERM);
    // A program of the guest may have frozen the cage, and on cgroup v2 the warden with it: the
    // warden is not waited on frozen, and thaws the guest itself from here on.
    if (m_cage)
        m_cage->thawAllButPrograms();
    const auto waited = m_process->waitForExit(std::chrono::seconds(3 * GuestWarden::endTime));
    const ChildProcess::ExitStatus status = waited ? *waited : m_process->kill();
    // The warden ends its cage, and its keeper does should the warden be killed; the guest's
    // programs can kill both, never this process's end of what is left.
    if (m_cage)
        m_cage->end(Clock::now() + GuestWarden::endTime);
    return status;
}

}  // namespace pelko::platform
