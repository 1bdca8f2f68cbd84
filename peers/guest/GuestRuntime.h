#pragma once
// The running guest program: its sockets in the runtime folder (the agent's four ports, bound
// first, and control.sock, bound last once everything serves), the threads that serve them, and
// the ways it ends: a clean stop, a hang, a crash.

#include "peers/guest/AgentAPI.h"
#include "peers/guest/ControlChannel.h"
#include "peers/guest/EventHub.h"
#include "peers/guest/Guest.h"
#include "peers/guest/GuestDiskWriter.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/GuestListeners.h"
#include "peers/guest/GuestOptions.h"
#include "peers/guest/PortWatcher.h"
#include "peers/guest/Tunnel.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/GuestStartLook.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

namespace pelko::guest {

// A start that a stop ended before the guest was up.
struct GuestStartStopped {};

class GuestRuntime {
public:
    static constexpr int apiPort = 5000;
    static constexpr int tunnelPort = 5001;
    static constexpr int presencePort = 5002;
    static constexpr int eventPort = 5003;
    static constexpr const char* presenceGreeting = "PelkoTools 1.0.0 (pelkovm-guest)\n";

    // Checks the runtime folder, prepares the file system and restores a saved state when asked.
    // Throws GuestError, or GuestStartStopped once `stop` is asked for while the disk's working
    // copy is being loaded or unpacked (which takes as long as the disk is large): the working copy
    // is then left as a start cut short leaves it, which the next start brings to the disk.
    explicit GuestRuntime(GuestOptions options, std::stop_token stop = {});
    ~GuestRuntime();

    // Serves until the guest ends; returns the exit status. `onListening` runs on this thread
    // once every socket listens and its connections are being taken.
    int run(const std::function<void()>& onListening = {});

    Guest& guest() { return *m_guest; }
    GuestListeners& listeners() { return m_listeners; }
    // Every request that may write into the guest's files, the agent's and the control channel's,
    // as the stop sees them.
    AgentWriteGate& writes() { return m_api->writes(); }

    bool refusesStop() const { return m_refuseStop; }
    void exit(int status);
    // `paused`: the machine is paused and continued the guest only to save it, so its programs
    // stay still until the guest is next continued.
    void saveState(const std::filesystem::path& path, bool paused = false);
    void setAgentEnabled(bool enabled);
    void setRefuseStop(bool refuse) { m_refuseStop = refuse; }
    // A slow disk: each later save waits this long before it writes.
    void setSaveDelay(std::chrono::milliseconds delay) { m_saveDelay = delay; }
    // How long a clean stop waits for the requests under way that change the guest before it cuts
    // them short (a slow client's upload, a large queued file), and again before it gives up on them.
    void setWriteGrace(std::chrono::milliseconds grace) { m_writeGrace = grace; }
    // Stops answering everything, for good.
    void hang();
    // Blocks for ever once the guest hangs.
    void waitIfHung() const;

    static std::filesystem::path socketPath(const std::filesystem::path& runtime, int port);
    static std::filesystem::path controlPath(const std::filesystem::path& runtime);

private:
    // The tunnel is served by its own loops, not by the acceptor.
    enum class Channel { control, api, presence, events };

    void bindAgentSockets();
    // With the socket lock held: the agent's sockets bound and listening, the tunnel's handed back
    // for its loops to take.
    platform::UniqueFd bindAgentSocketsLocked();
    void acceptLoop();
    void handle(Channel channel, platform::UniqueFd connection);
    void serve(Channel channel, platform::UniqueFd connection);
    void servePresence(platform::UniqueFd connection);
    void wake();

    GuestOptions m_options;
    std::unique_ptr<GuestFileSystem> m_fileSystem;
    EventHub m_events;
    std::unique_ptr<Guest> m_guest;
    std::unique_ptr<AgentAPI> m_api;
    GuestListeners m_listeners;
    Tunnel m_tunnel;
    std::unique_ptr<PortWatcher> m_portWatcher;
    ControlChannel m_control{*this};
    // Declared before the writer, which ends it when its look is made, so that it outlives it.
    std::unique_ptr<platform::GuestStartLook> m_startLook;
    // Declared after the guest, whose log it writes to, so that it stops first.
    std::unique_ptr<GuestDiskWriter> m_diskWriter;

    std::mutex m_socketMutex;
    std::map<Channel, platform::UniqueFd> m_sockets;
    std::set<int> m_presenceConnections;
    platform::UniqueFd m_wakeRead;
    platform::UniqueFd m_wakeWrite;
    std::atomic<bool> m_agentEnabled{true};
    std::atomic<bool> m_refuseStop{false};
    std::atomic<bool> m_hung{false};
    std::atomic<std::chrono::milliseconds> m_saveDelay{std::chrono::milliseconds(0)};
    std::atomic<std::chrono::milliseconds> m_writeGrace{std::chrono::seconds(2)};
    // One save at a time, as one disk writes one state.
    std::mutex m_saveMutex;

    std::mutex m_exitMutex;
    std::condition_variable m_exitRequested;
    std::optional<int> m_exitStatus;
    std::thread m_acceptor;
};

}  // namespace pelko::guest
