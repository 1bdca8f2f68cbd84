// Stopping a VM that another process runs: SIGTERM for a graceful shutdown, then SIGKILL when the
// process outlives the time-out. Once the process took the signal, the lock file is deleted here
// whatever the process does. Only the process that runs the VM (it holds the VM's disk open) is
// signalled; a lock naming another process fails the stop. A stop that had to kill the process,
// and one after which some of the guest's files are not stored on its disk, say so and fail; one
// that waits for the start's look at the guest's files says so.
#include "kit/bundle/VMController.h"

#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/text/TerminalText.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/GuestStartLook.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace pelko::kit {

namespace {

// Time-outs beyond this (which a clock could not add) wait this long.
constexpr double kLongestTimeout = 365.0 * 24 * 3600;

// After the VM's process ended: what its guest's disk could not take stays in the working copy,
// and the stop fails with the sentence that says where.
void requireEverythingStored(const VMFileLayout& layout) {
    if (const auto unstored = platform::guestDiskUnstoredSentence(layout.diskURL()))
        throw VMError(*unstored);
}

}  // namespace

void VMController::stopVM(const std::filesystem::path& bundleURL, double timeout, std::ostream& out) const {
    using namespace std::chrono;
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    const std::string name = displayName(bundleURL);
    // The name is the bundle folder's, which may come from someone else: printed escaped.
    const std::string shownName = platform::terminalSafeText(name);
    const auto owner = readVMLockOwner(layout.pidFileURL());
    if (!owner) {
        out << "VM '" << shownName << "' does not appear to be running." << std::endl;
        return;
    }
    if (!owner->isAlive()) {
        out << "Stale PID file detected. Cleaning up." << std::endl;
        removeVMLockHeldBy(owner->pid(), layout.pidFileURL());
        return;
    }
    // The lock may name any process (a bundle copied from someone else, or from a machine where it
    // ran): only one that holds this VM's disk open is signalled. One this user may not signal at
    // all is left to the refusal below. The lock stays: it names no VM this road can stop, and
    // the stop is refused, not reported done.
    if (::kill(owner->pid(), 0) == 0 && !owner->runsVM(layout))
        throw VMError("Process " + std::to_string(owner->pid()) + " named by the lock of VM '" + name +
                      "' does not run it; nothing was signalled.");
    // A process that may not be signalled (another user's) keeps running and keeps its lock.
    if (::kill(owner->pid(), SIGTERM) != 0) {
        if (errno != ESRCH)
            throw VMError("Could not signal VM '" + name + "' (PID " + std::to_string(owner->pid()) +
                          "): " + std::strerror(errno) + ".");
        out << "VM process exited." << std::endl;
        removeVMLockHeldBy(owner->pid(), layout.pidFileURL());
        requireEverythingStored(layout);
        return;
    }
    out << "Sending SIGTERM to VM '" << shownName << "' (PID " << owner->pid() << ") for graceful shutdown."
        << std::endl;
    // The process that runs the VM says it as well, on its own console; whoever stops it from here
    // sees only this one.
    if (const auto runtime = platform::GuestLaunch::runtimeFolderOfGuestOn(layout.diskURL());
        runtime && platform::GuestStartLook::pending(*runtime))
        out << platform::GuestStartLook::waitSentence("stop") << std::endl;

    // Zero, less, or not a number: no wait at all.
    const double seconds = timeout > 0 ? std::min(timeout, kLongestTimeout) : 0;
    const auto deadline =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (steady_clock::now() < deadline) {
        if (!owner->isAlive()) {
            out << "VM process exited." << std::endl;
            removeVMLockHeldBy(owner->pid(), layout.pidFileURL());
            requireEverythingStored(layout);
            return;
        }
        std::this_thread::sleep_for(1s);
    }
    out << "Graceful shutdown timed out for '" << shownName << "'. Sending SIGKILL." << std::endl;
    ::kill(owner->pid(), SIGKILL);
    removeVMLockHeldBy(owner->pid(), layout.pidFileURL());
    // A killed VM did not stop as asked: its guest ended wherever it was, so the stop fails, and
    // says so beside what the disk is known to lack.
    std::string failure = "VM '" + name + "' did not shut down gracefully and was killed.";
    if (const auto unstored = platform::guestDiskUnstoredSentence(layout.diskURL()))
        failure += " " + *unstored;
    throw VMError(failure);
}

void VMController::stopVMForName(std::string_view name, double timeout, std::ostream& out) const {
    stopVM(bundleURLForName(name), timeout, out);
}

}  // namespace pelko::kit
