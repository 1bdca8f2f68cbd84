#pragma once
// One run of a machine's guest: the disks locked to it, its runtime folder and address, and the
// guest process below its warden (GuestWarden), which ends whatever the guest started once the
// guest ends. Everything it holds goes when it is destroyed: the guest and its programs are
// ended and reaped, the folder with its sockets removed, the address and the disks given back.

#include "platform/virt/ChildProcess.h"
#include "platform/virt/DiskImageLock.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/GuestControl.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/RuntimeFolder.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace pelko::platform {

class RunningGuest {
public:
    struct Disks {
        // Locked for the whole run.
        std::vector<std::filesystem::path> writable;
        // Must hold an installed system (a boot block).
        std::optional<std::filesystem::path> boot;
    };

    // How long the guest may go without a step (see GuestStartProgress) before its control socket
    // accepts.
    static constexpr std::chrono::seconds readinessTimeout{10};
    // The error of a start that a stop ended before the guest was ready.
    static constexpr const char* stoppedWhileStarting = "The virtual machine was stopped while it was starting.";

    // Locks the disks, checks the boot disk, claims a runtime folder and starts the guest, then
    // waits until its control socket accepts, for as long as the guest keeps making progress. Blocks. onExit
    // runs on the reaper's thread when the guest process has ended, however it ended. Throws VirtError,
    // also when `stop` is asked for before the guest is ready (the guest is ended first, whatever it
    // was doing: a start over a large disk may take minutes).
    static std::unique_ptr<RunningGuest> launch(const Disks& disks, const GuestLaunch& launch,
                                                std::function<void()> onExit, std::stop_token stop = {});

    // "signal 6" or "exit status 3", for sentences about a guest's end.
    static std::string describe(ChildProcess::ExitStatus status);

    ~RunningGuest();
    RunningGuest(const RunningGuest&) = delete;
    RunningGuest& operator=(const RunningGuest&) = delete;

    const std::string& address() const { return m_address; }
    const std::filesystem::path& runtimeFolder() const { return m_runtimeFolder; }
    std::filesystem::path vsockPath(std::uint32_t port) const;
    std::filesystem::path controlPath() const { return m_runtimeFolder / "control.sock"; }
    // The guest program's process (its warden's child).
    pid_t pid() const { return m_guestPid; }

    // SIGSTOP, then waits until every thread of the guest has stopped, then stops every program
    // of the guest in the same way, so that nothing of the machine runs while it is paused. Throws
    // VirtError when the guest ended first.
    void pause();
    // SIGCONT to the programs that pause() stopped and to the guest.
    void resume();
    // SIGCONT to the guest alone: its programs stand still while it saves its state.
    void resumeGuestOnly();
    // Ends the guest and every program of it, and waits for the warden's end (its status is the
    // guest's); the folder and locks stay until end() or destruction.
    ChildProcess::ExitStatus kill();
    // Kills the guest if it still runs, removes its folder and gives back the address and the
    // disks, at once, whoever else still holds this run. Later calls do nothing.
    void end();
    std::optional<ChildProcess::ExitStatus> exitStatus() const { return m_process->exitStatus(); }

    GuestControlReply control(const nlohmann::json& request, std::chrono::milliseconds timeout) const {
        return sendGuestControlRequest(controlPath(), request, timeout);
    }

private:
    RunningGuest() = default;

    // Finds the guest below its warden and holds it; throws VirtError when it has ended.
    void holdGuest();
    ChildProcess::ExitStatus endWarden();

    std::filesystem::path m_runtimeFolder;
    std::string m_address;
    std::mutex m_mutex;
    // Destroyed in reverse: process first, then folder, then the disks.
    std::vector<std::unique_ptr<DiskImageLock>> m_diskLocks;
    std::unique_ptr<RuntimeFolder> m_folder;
    // The warden; its exit status is the guest's.
    std::shared_ptr<ChildProcess> m_process;
    // The warden's cage, ended here once the warden has ended.
    std::optional<GuestCage> m_cage;
    pid_t m_guestPid = 0;
    UniqueFd m_guest;
    std::mutex m_frozenMutex;
    FrozenProcesses m_frozen;
};

}  // namespace pelko::platform
