// The guest's state and the events its changes publish.
#include "peers/guest/Guest.h"

#include "peers/guest/Base64.h"
#include "peers/guest/CommandRunner.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/HostFileCopy.h"
#include "peers/guest/ScreenCapture.h"
#include "peers/guest/ScreenRenderer.h"
#include "peers/guest/ThreadStart.h"
#include "platform/virt/HostPathCoding.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace pelko::guest {

Guest::Guest(const GuestOptions& options, GuestFileSystem& fileSystem, EventHub& events)
    : m_options(options),
      m_fileSystem(fileSystem),
      m_events(events),
      m_desktop(options.displayWidth, options.displayHeight, options.recovery, fileSystem.home()) {
    m_desktop.setServices(this);
    m_publishedFrontApp = m_desktop.frontApp().bundleId;
}

std::shared_ptr<const ClipboardContent> Guest::clipboard() {
    std::lock_guard lock(m_mutex);
    return m_clipboard;
}

void Guest::setClipboard(ClipboardContent content) {
    std::lock_guard lock(m_mutex);
    m_clipboard = std::make_shared<const ClipboardContent>(std::move(content));
}

// What the desktop pastes: the bytes in memory for the moment, read back from the disk when the
// clipboard is held there; a clipboard that cannot be read back pastes nothing, and says so.
std::optional<ClipboardContent> Guest::currentClipboard() {
    if (!m_clipboard)
        return std::nullopt;
    try {
        return ClipboardContent{m_clipboard->type, m_clipboard->bytes()};
    } catch (const GuestError& error) {
        appendLog(error.what());
        return std::nullopt;
    }
}

fs::path Guest::spoolFolder() const {
    return m_options.disk ? m_options.disk->parent_path() : m_options.runtime;
}

std::vector<std::string> Guest::fileQueue() {
    std::lock_guard lock(m_mutex);
    return m_fileQueue;
}

void Guest::queueFile(const std::string& guestPath) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_fileQueue.begin(), m_fileQueue.end(), guestPath) == m_fileQueue.end())
        m_fileQueue.push_back(guestPath);
    appendLog("Queued " + guestPath + " for the host");
    m_events.publish(filesEvent());
}

std::string Guest::queueHostFile(const fs::path& hostFile, const std::function<bool()>& stopped) {
    const std::string guestPath = HostFileCopy::toDesktop(m_fileSystem, hostFile, stopped);
    queueFile(guestPath);
    return guestPath;
}

void Guest::clearFileQueue() {
    std::lock_guard lock(m_mutex);
    m_fileQueue.clear();
    m_events.publish(filesEvent());
}

void Guest::noteReceivedFile(const std::string& guestPath) {
    std::lock_guard lock(m_mutex);
    appendLog("Received " + guestPath + " from the host");
}

void Guest::announceURL(const std::string& url) {
    std::lock_guard lock(m_mutex);
    // Each announcement carries the whole pending list, so the list is kept short: a host that
    // never takes them must not get ever longer events.
    if (m_urls.size() >= maxPendingURLs)
        m_urls.erase(m_urls.begin(), m_urls.begin() + std::ptrdiff_t(m_urls.size() - maxPendingURLs + 1));
    m_urls.push_back(url);
    appendLog("Asked the host to open " + url);
    m_events.publish({{"type", "urls"}, {"urls", m_urls}});
}

std::vector<std::string> Guest::takeURLs() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_urls, {});
}

void Guest::forgetURL(const std::string& url) {
    std::lock_guard lock(m_mutex);
    if (std::erase(m_urls, url) == 0)
        return;
    appendLog("The host answered " + url);
    // The shorter list tells the reader that a later announcement of the same address is new.
    m_events.publish({{"type", "urls"}, {"urls", m_urls}});
}

void Guest::appendLog(const std::string& message) {
    m_logs.push_back(message);
    while (m_logs.size() > maxLogLines)
        m_logs.pop_front();
    m_events.publish({{"type", "log"}, {"message", message}});
}

void Guest::log(const std::string& message) {
    std::lock_guard lock(m_mutex);
    appendLog(message);
}

std::vector<std::string> Guest::logs() {
    std::lock_guard lock(m_mutex);
    return {m_logs.begin(), m_logs.end()};
}

void Guest::setPorts(std::vector<GuestPort> ports) {
    std::lock_guard lock(m_mutex);
    m_ports = std::move(ports);
    m_events.publish(portsEvent());
}

void Guest::setNetworkAttached(bool attached) {
    std::lock_guard lock(m_mutex);
    m_options.networkAttached = attached;
    m_desktop.setNetworkAttached(attached);
    noteDesktopTouched();
}

void Guest::setShares(const std::vector<GuestShare>& shares) {
    std::lock_guard lock(m_mutex);
    m_options.shares = shares;
    m_fileSystem.setShares(shares);
}

void Guest::noteDesktopTouched(long long* touches) {
    ++m_desktopTouches;
    if (touches)
        *touches = m_desktopTouches;
    m_desktopTouched.notify_all();
}

void Guest::waitForDesktopTouch(long long seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    m_desktopTouched.wait_until(lock, deadline, [&] { return m_desktopTouches != seen; });
}

nlohmann::json Guest::filesEvent() const {
    return {{"type", "files"}, {"files", m_fileQueue}};
}

nlohmann::json Guest::portsEvent() const {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& port : m_ports)
        ports.push_back({{"port", port.port}, {"process", port.process}});
    return {{"type", "ports"}, {"ports", ports}};
}

nlohmann::json Guest::appEvent() const {
    const auto& app = m_desktop.frontApp();
    return {{"type", "app"},
            {"name", app.name},
            {"bundleId", app.bundleId},
            {"icon", ScreenCapture::pngBase64(ScreenRenderer::appIcon(app.name, 64), 1.0)}};
}

void Guest::publishFrontAppIfChanged() {
    const auto& bundleId = m_desktop.frontApp().bundleId;
    if (bundleId == m_publishedFrontApp)
        return;
    m_publishedFrontApp = bundleId;
    m_events.publish(appEvent());
}

void Guest::subscribe(const std::shared_ptr<EventHub::Subscriber>& subscriber) {
    std::lock_guard lock(m_mutex);
    subscriber->push(filesEvent());
    if (!m_urls.empty())
        subscriber->push({{"type", "urls"}, {"urls", m_urls}});
    subscriber->push(portsEvent());
    subscriber->push(appEvent());
    m_events.add(subscriber);
}

bool Guest::startTerminalCommand(int windowID, const std::string& command) {
    const fs::path home = m_fileSystem.hostHome();
    return startThread([this, windowID, command, home] {
        std::string output;
        try {
            const auto result = CommandRunner::run(command, {}, std::nullopt, home);
            output = result.stdout + result.stderr;
        } catch (const GuestError& error) {
            output = std::string(error.what()) + "\n";
        }
        withDesktop([&](GuestDesktop& desktop) { desktop.appendTerminalOutput(windowID, output); });
    });
}

void Guest::shutDown() {
    appendLog("Shutting down");
    if (m_shutdownHandler)
        m_shutdownHandler();
}

void Guest::saveState(const std::function<void(nlohmann::json guestState, SavedStateToWrite& parts)>& write) {
    std::lock_guard lock(m_mutex);
    SavedStateToWrite saved;
    nlohmann::json state;
    if (m_clipboard) {
        state["clipboard"] =
            m_clipboard->spool ? saved.copyBlob(m_clipboard->spool->descriptor(), m_clipboard->spool->size())
                               : saved.borrowBlob(m_clipboard->data);
        state["clipboard"]["type"] = m_clipboard->type;
    }
    nlohmann::json queue = nlohmann::json::array();
    for (const auto& guestPath : m_fileQueue) {
        // A name that is not UTF-8 keeps its bytes: text would stand U+FFFD in for them, and the
        // restore would then write over another file of the guest.
        nlohmann::json entry = {{"path", platform::encodeHostPath(guestPath)}};
        // A queued file that is gone or no longer a regular file is saved without its bytes. Its
        // bytes are copied into the save as it is written, never held here.
        try {
            const auto location = m_fileSystem.resolve(guestPath);
            struct stat status {};
            if (::stat(location.host.c_str(), &status) == 0 && S_ISREG(status.st_mode))
                entry.update(saved.copyBlob(location.host, std::uint64_t(status.st_size)));
        } catch (const GuestError&) {
        }
        queue.push_back(std::move(entry));
    }
    state["fileQueue"] = queue;
    state["urls"] = m_urls;
    state["logs"] = std::vector<std::string>(m_logs.begin(), m_logs.end());
    state["desktop"] = m_desktop.save();
    state["networkAttached"] = m_options.networkAttached;
    write(std::move(state), saved);
}

namespace {

// A byte string of the state: beside it in the save file, or in base64 inside it (version 1).
// Nothing when it holds more than `limit` bytes: one beside the state is then never read.
std::optional<std::string> savedBytes(const nlohmann::json& holder, SavedGuestState& saved, const char* notBase64,
                                      std::uint64_t limit) {
    if (holder.contains("blob")) {
        if (saved.blobSize(holder) > limit)
            return std::nullopt;
        return saved.takeBlob(holder);
    }
    auto data = fromBase64(holder.at("data").get<std::string>());
    if (!data)
        throw GuestError(notBase64);
    if (data->size() > limit)
        return std::nullopt;
    return std::move(*data);
}

// The most data a file of the guest's own can hold, its holes not counted: its disk's size, or
// when it has no disk of its own, that of the file system its folder is on.
std::uint64_t largestOwnFile(const GuestOptions& options) {
    struct stat disk {};
    if (options.disk && ::stat(options.disk->c_str(), &disk) == 0)
        return std::uint64_t(disk.st_size);
    struct statvfs volume {};
    if (!options.disk && ::statvfs(options.root.c_str(), &volume) == 0)
        return std::uint64_t(volume.f_blocks) * volume.f_frsize;
    return 0;
}

}  // namespace

void Guest::restoreState(const nlohmann::json& state, SavedGuestState& saved) {
    std::lock_guard lock(m_mutex);
    try {
        // First, so that what the restore of the clipboard and the queue tells the log follows it.
        const auto logs = state.at("logs").get<std::vector<std::string>>();
        m_logs.assign(logs.size() > maxLogLines ? logs.end() - maxLogLines : logs.begin(), logs.end());
        if (state.contains("clipboard")) {
            const auto& clipboard = state.at("clipboard");
            auto data = savedBytes(clipboard, saved, "The saved clipboard is not base64.", ClipboardContent::maxBytes);
            if (data)
                m_clipboard = std::make_shared<const ClipboardContent>(
                    ClipboardContent{clipboard.at("type").get<std::string>(), std::move(*data)});
            else
                appendLog("Left out the clipboard of the saved state: it is larger than the " +
                          std::to_string(ClipboardContent::maxBytes) + " bytes a clipboard holds.");
        }
        m_fileQueue.clear();
        const std::uint64_t largestFile = largestOwnFile(m_options);
        std::set<std::string> named;
        for (const auto& entry : state.at("fileQueue")) {
            // Either form a guest path takes: text, or the bytes of one that is not UTF-8.
            const auto decoded = platform::decodeHostPath(entry.at("path"));
            if (!decoded)
                throw GuestError("The saved state is damaged.");
            const std::string guestPath = decoded->native();
            // Each is left out alone, and the guest comes up with the rest.
            try {
                if (!named.insert(guestPath).second)
                    throw GuestError("The file " + guestPath + " is queued more than once.");
                if (!entry.contains("blob") && !entry.contains("data"))
                    throw GuestError("The file " + guestPath + " has no saved bytes.");
                const auto tooLarge = [&] {
                    return GuestError("The saved bytes of " + guestPath + " are more than the guest's disk holds.");
                };
                // Its bytes go back only onto the guest's own disk: a shared folder is the host's, and
                // a path the guest never queues (through a link, in another form) is no file of it.
                // Those beside the state go from the save file into the guest's file a slice at a
                // time, never held whole, its holes left holes: what it costs the disk is its data,
                // which the save file holds (its stated size was held to the file's length on reading).
                if (entry.contains("blob")) {
                    if (saved.blobDataBytes(entry) > largestFile)
                        throw tooLarge();
                    m_fileSystem.writeOwnFile(guestPath, [&](int file) { saved.copyBlob(entry, file); });
                } else {
                    const auto data = savedBytes(entry, saved, "A saved file is not base64.", largestFile);
                    if (!data)
                        throw tooLarge();
                    m_fileSystem.writeOwnFile(guestPath, *data);
                }
            } catch (const GuestError& error) {
                appendLog(std::string("Left out a queued file of the saved state: ") + error.what());
                continue;
            }
            m_fileQueue.push_back(guestPath);
        }
        m_urls = state.at("urls").get<std::vector<std::string>>();
        m_desktop.restore(state.at("desktop"));
        noteDesktopTouched();
        m_publishedFrontApp = m_desktop.frontApp().bundleId;
    } catch (const nlohmann::json::exception&) {
        throw GuestError("The saved state is damaged.");
    }
}

}  // namespace pelko::guest
