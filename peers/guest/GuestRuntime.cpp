// Sockets, threads and the end of the guest program.
#include "peers/guest/GuestRuntime.h"

#include "peers/guest/ControlChannel.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestPrograms.h"
#include "peers/guest/SavedState.h"
#include "peers/guest/SocketIO.h"
#include "peers/guest/ThreadStart.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/GuestStartProgress.h"

#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

// The most listeners a restore opens: a guest's programs listen on a few ports, and each takes a
// descriptor and a thread.
constexpr std::size_t maxRestoredListeners = 256;

std::string userName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name)
        return entry->pw_name;
    return "user";
}

void checkRuntimeFolder(const fs::path& runtime) {
    struct stat info {};
    if (::stat(runtime.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw GuestError("The runtime folder " + runtime.string() + " does not exist.");
    if (info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        throw GuestError("The runtime folder " + runtime.string() +
                         " must be private to this user (mode 0700).");
}

}  // namespace

fs::path GuestRuntime::socketPath(const fs::path& runtime, int port) {
    return runtime / ("vsock-" + std::to_string(port) + ".sock");
}

fs::path GuestRuntime::controlPath(const fs::path& runtime) {
    return runtime / "control.sock";
}

GuestRuntime::GuestRuntime(GuestOptions options, std::stop_token stop)
    : m_options(std::move(options)), m_listeners(m_options.address), m_tunnel(m_options.address) {
    checkRuntimeFolder(m_options.runtime);
    for (int port : {apiPort, tunnelPort, presencePort, eventPort})
        if (socketPath(m_options.runtime, port).string().size() > 107)
            throw GuestError("The runtime folder's path is too long for its socket paths.");
    // The root is the guest's working copy of its disk, brought to the disk's files. That takes as
    // long as the copy is large: the host sees each step and waits.
    if (m_options.disk) {
        platform::GuestStartProgress progress(m_options.runtime);
        // Each step is where a stop ends the start.
        m_diskWriter = std::make_unique<GuestDiskWriter>(
            *m_options.disk, m_options.root,
            [&progress, &stop] {
                if (stop.stop_requested())
                    throw GuestStartStopped();
                progress.step();
            },
            m_options.memory);
    }
    // The guest's own folders and a resume's files are made through the working copy as the
    // disk writer opened it, never through what its path may name by now.
    std::optional<platform::OpenFolder> root = m_diskWriter ? m_diskWriter->root().openAgain() : std::nullopt;
    m_fileSystem =
        root ? std::make_unique<GuestFileSystem>(std::move(*root), userName(), &m_diskWriter->widenedNotes())
             : std::make_unique<GuestFileSystem>(m_options.root, userName());
    m_fileSystem->setShares(m_options.shares);
    m_guest = std::make_unique<Guest>(m_options, *m_fileSystem, m_events);
    m_guest->setShutdownHandler([this] { exit(0); });
    m_api = std::make_unique<AgentAPI>(*m_guest);
    if (m_diskWriter) {
        // Made before the host hears that the guest is ready, so that a stop from any process
        // finds it.
        if (m_diskWriter->startLookPending())
            m_startLook = std::make_unique<platform::GuestStartLook>(m_options.runtime);
        m_diskWriter->start([this](const std::string& message) { m_guest->log(message); },
                            [this] {
                                if (m_startLook)
                                    m_startLook->done();
                            });
    }
    m_api->removeLeftovers();
    if (m_options.restore) {
        auto saved = SavedState::read(*m_options.restore, m_options.fingerprint);
        const auto& state = saved.state;
        try {
            m_guest->restoreState(state.at("guest"), saved);
            m_agentEnabled = state.at("agentEnabled").get<bool>();
            m_refuseStop = state.at("refuseStop").get<bool>();
            // Each port once, and only so many: every listener takes a descriptor and a thread.
            std::set<int> ports;
            for (const auto& port : state.at("listeners")) {
                const int number = port.get<int>();
                if (number < 1 || number > 65535 || ports.contains(number))
                    continue;
                if (ports.size() == maxRestoredListeners) {
                    m_guest->log("Left out the listening ports of the saved state beyond the first " +
                                 std::to_string(maxRestoredListeners) + ".");
                    break;
                }
                ports.insert(number);
                // A port something else took meanwhile stays closed; the guest comes back all the same.
                try {
                    m_listeners.listen(number);
                } catch (const GuestError& error) {
                    m_guest->log(error.what());
                }
            }
        } catch (const nlohmann::json::exception&) {
            throw GuestError("The saved state is damaged.");
        }
        // The log is JSON text for the agent's clients: a save file's path that is not UTF-8 is
        // shown escaped rather than making every later read of the log fail.
        m_guest->log("Restored from " + platform::terminalSafeText(m_options.restore->string()));
    } else {
        m_guest->log(m_options.recovery ? "Booted into recovery" : "Booted");
    }
    for (const std::string& replaced : m_fileSystem->replaced())
        m_guest->log(replaced);
    m_guest->withDesktop(
        [&](GuestDesktop& desktop) { desktop.setNetworkAttached(m_options.networkAttached); });
}

GuestRuntime::~GuestRuntime() {
    GuestPrograms::tellEndsForMemory({});
    if (m_acceptor.joinable()) {
        wake();
        m_acceptor.join();
    }
}

int GuestRuntime::run(const std::function<void()>& onListening) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw GuestError::internal("The guest's wake-up pipe cannot be made.");
    m_wakeRead.reset(pipe[0]);
    m_wakeWrite.reset(pipe[1]);
    // A program the VM's memory could not hold is named in the guest's log, as its kernel's log would.
    GuestPrograms::tellEndsForMemory([this](const std::string& message) { m_guest->log(message); });
    m_portWatcher = std::make_unique<PortWatcher>(
        m_options.address, [this](std::vector<GuestPort> ports) { m_guest->setPorts(std::move(ports)); });
    {
        std::lock_guard lock(m_socketMutex);
        UniqueFd tunnel;
        if (m_agentEnabled)
            tunnel = bindAgentSocketsLocked();
        m_sockets[Channel::control] = SocketIO::listenUnix(controlPath(m_options.runtime));
        // The host takes the guest as started once its control socket accepts; the tunnel's loops
        // take their socket meanwhile (a round on each of their threads), and a connection that
        // comes before they have waits in its backlog.
        if (tunnel)
            m_tunnel.listen(std::move(tunnel));
    }
    m_acceptor = std::thread([this] { acceptLoop(); });
    if (onListening)
        onListening();

    const pid_t parent = ::getppid();
    std::unique_lock lock(m_exitMutex);
    // A machine that died without stopping us leaves us to its init: end with it.
    while (!m_exitRequested.wait_for(lock, std::chrono::milliseconds(500),
                                     [&] { return m_exitStatus.has_value(); })) {
        if (::getppid() != parent) {
            m_exitStatus = 0;
            break;
        }
    }
    const int status = *m_exitStatus;
    lock.unlock();

    // No request changes the guest from here on: those under way are waited for below, so that
    // the disk's last look comes after them.
    writes().close();
    {
        std::lock_guard sockets(m_socketMutex);
        for (auto& [channel, fd] : m_sockets)
            fd.reset();
        m_sockets.clear();
        m_tunnel.close();
    }
    for (int port : {apiPort, tunnelPort, presencePort, eventPort})
        ::unlink(socketPath(m_options.runtime, port).c_str());
    ::unlink(controlPath(m_options.runtime).c_str());
    // A request under way that waits on a program (a command) ends with it.
    GuestPrograms::endAll();
    // A request the stop could not wait out may still write: the next start, which keeps the
    // working copy, stores that.
    writes().waitOut(m_writeGrace.load());
    // Last, once no program of the guest writes any more (endAll returns when they have ended),
    // nor any request. Whoever stopped the machine sees on the console why a stop right after a
    // start takes longer.
    if (m_diskWriter)
        m_diskWriter->flushAtStop([](const std::string& sentence) {
            qCWarning(platform::guestDiskLog).noquote() << QString::fromStdString(sentence);
        });
    // A request the stop ended is told so before the guest is gone, unless its client reads
    // nothing.
    writes().waitForReplies(m_writeGrace.load());
    return status;
}

void GuestRuntime::exit(int status) {
    std::lock_guard lock(m_exitMutex);
    if (!m_exitStatus)
        m_exitStatus = status;
    m_exitRequested.notify_all();
}

void GuestRuntime::saveState(const fs::path& path, bool paused) {
    std::lock_guard lock(m_saveMutex);
    // The saved state goes with the disk as it is at that moment: no program of the guest writes
    // between the write-back and the state. A paused machine's programs stand still until it is
    // continued; they end with the guest should it be ended instead, as after a suspend.
    if (!GuestPrograms::freeze())
        m_guest->log("Some of the guest's programs were still running when its state was saved.");
    try {
        std::this_thread::sleep_for(m_saveDelay.load());
        if (m_diskWriter)
            m_diskWriter->flush();
        m_guest->saveState([&](nlohmann::json guestState, SavedStateToWrite& parts) {
            parts.state = {{"guest", std::move(guestState)},
                           {"listeners", m_listeners.ports()},
                           {"agentEnabled", m_agentEnabled.load()},
                           {"refuseStop", m_refuseStop.load()}};
            SavedState::write(path, m_options.fingerprint, parts);
        });
    } catch (...) {
        paused ? GuestPrograms::thawWhenContinued() : GuestPrograms::thaw();
        throw;
    }
    paused ? GuestPrograms::thawWhenContinued() : GuestPrograms::thaw();
}

void GuestRuntime::bindAgentSockets() {
    std::lock_guard lock(m_socketMutex);
    m_tunnel.listen(bindAgentSocketsLocked());
}

UniqueFd GuestRuntime::bindAgentSocketsLocked() {
    m_sockets[Channel::api] = SocketIO::listenUnix(socketPath(m_options.runtime, apiPort));
    UniqueFd tunnel = SocketIO::listenUnix(socketPath(m_options.runtime, tunnelPort));
    m_sockets[Channel::presence] = SocketIO::listenUnix(socketPath(m_options.runtime, presencePort));
    m_sockets[Channel::events] = SocketIO::listenUnix(socketPath(m_options.runtime, eventPort));
    return tunnel;
}

void GuestRuntime::setAgentEnabled(bool enabled) {
    if (enabled == m_agentEnabled.exchange(enabled))
        return;
    if (enabled) {
        bindAgentSockets();
        m_guest->log("Agent started");
    } else {
        {
            std::lock_guard lock(m_socketMutex);
            for (auto channel : {Channel::api, Channel::presence, Channel::events})
                m_sockets.erase(channel);
            m_tunnel.close();
            for (int port : {apiPort, tunnelPort, presencePort, eventPort})
                ::unlink(socketPath(m_options.runtime, port).c_str());
            for (int fd : m_presenceConnections)
                ::shutdown(fd, SHUT_RDWR);
        }
        m_events.closeAll();
        m_guest->log("Agent stopped");
    }
    wake();
}

void GuestRuntime::hang() {
    m_hung = true;
    // A hung system writes nothing more to its disk.
    if (m_diskWriter)
        m_diskWriter->freeze();
    m_tunnel.freeze();
    m_events.freeze();
}

void GuestRuntime::waitIfHung() const {
    while (m_hung)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

void GuestRuntime::wake() {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeWrite.get(), &byte, 1);
}

void GuestRuntime::acceptLoop() {
    for (;;) {
        std::vector<pollfd> entries{{m_wakeRead.get(), POLLIN, 0}};
        std::vector<Channel> channels{Channel::control};
        {
            std::lock_guard lock(m_socketMutex);
            for (const auto& [channel, fd] : m_sockets) {
                entries.push_back({fd.get(), POLLIN, 0});
                channels.push_back(channel);
            }
        }
        {
            std::lock_guard lock(m_exitMutex);
            if (m_exitStatus)
                return;
        }
        const int ready = ::poll(entries.data(), entries.size(), 500);
        waitIfHung();
        if (ready <= 0)
            continue;
        if (entries[0].revents & POLLIN) {
            char sink[64];
            while (::read(m_wakeRead.get(), sink, sizeof(sink)) > 0) {
            }
            continue;
        }
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (!(entries[i].revents & POLLIN))
                continue;
            UniqueFd connection(::accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection)
                continue;
            if (!SocketIO::peerIsSameUser(connection.get()))
                continue;  // closed unanswered: only our own user may talk to the guest
            // Closed unanswered when the host gives no thread for it: the peer tries again.
            const auto held = std::make_shared<UniqueFd>(std::move(connection));
            if (!startThread([this, channel = channels[i], held] { handle(channel, std::move(*held)); }))
                m_guest->log("A connection was refused: the guest had no room for another thread.");
        }
    }
}

void GuestRuntime::handle(Channel channel, UniqueFd connection) {
    // Whatever a peer sends, its connection ends and the guest goes on.
    try {
        serve(channel, std::move(connection));
    } catch (const std::exception& error) {
        m_guest->log(std::string("A connection failed: ") + error.what());
    }
}

void GuestRuntime::serve(Channel channel, UniqueFd connection) {
    switch (channel) {
        case Channel::control:
            m_control.serve(std::move(connection));
            return;
        case Channel::api:
            waitIfHung();
            m_api->serve(connection.get());
            SocketIO::finish(std::move(connection));
            return;
        case Channel::presence:
            servePresence(std::move(connection));
            return;
        case Channel::events: {
            auto subscriber = m_events.makeSubscriber();
            m_guest->subscribe(subscriber);
            m_events.serve(subscriber, connection.get());
            return;
        }
    }
}

void GuestRuntime::servePresence(UniqueFd connection) {
    {
        std::lock_guard lock(m_socketMutex);
        if (!m_agentEnabled)
            return;
        m_presenceConnections.insert(connection.get());
    }
    if (DescriptorIO::writeAll(connection.get(), presenceGreeting) == 0) {
        char sink[512];
        while (DescriptorIO::readSome(connection.get(), sink, sizeof(sink)) > 0) {
        }
    }
    std::lock_guard lock(m_socketMutex);
    m_presenceConnections.erase(connection.get());
}

}  // namespace pelko::guest
