#pragma once
// The guest's own state behind one lock: clipboard, the queue of files offered to the host,
// requested URLs, the agent's log, and the desktop. Every change that the event stream reports
// is published under the same lock, so readers see changes in the order they happened.

#include "peers/guest/ClipboardContent.h"
#include "peers/guest/EventHub.h"
#include "peers/guest/GuestDesktop.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/GuestOptions.h"
#include "peers/guest/SavedState.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelko::guest {

struct GuestPort {
    int port = 0;
    std::string process;
    bool operator==(const GuestPort&) const = default;
};

class Guest : private DesktopServices {
public:
    static constexpr std::size_t maxLogLines = 1000;

    Guest(const GuestOptions& options, GuestFileSystem& fileSystem, EventHub& events);

    // What a shutdown chosen inside the guest (its Shut Down menu item) calls.
    void setShutdownHandler(std::function<void()> handler) { m_shutdownHandler = std::move(handler); }

    GuestFileSystem& fileSystem() { return m_fileSystem; }

    // The clipboard as it is held (null when empty): a handle, not a copy, that keeps the bytes
    // for its holder while the clipboard changes meanwhile.
    std::shared_ptr<const ClipboardContent> clipboard();
    void setClipboard(ClipboardContent content);
    // A disk-backed folder of the guest's own for what it holds on its way: the folder of its disk,
    // or its runtime folder when it has none.
    std::filesystem::path spoolFolder() const;

    std::vector<std::string> fileQueue();
    void queueFile(const std::string& guestPath);
    // Copies a host file onto the guest's Desktop and offers it to the host; returns its guest path.
    // `stopped`: whether the guest's stop has ended the copy (HostFileCopy).
    std::string queueHostFile(const std::filesystem::path& hostFile,
                              const std::function<bool()>& stopped = {});
    void clearFileQueue();
    // A file the host sent arrived: it shows in the guest and the log.
    void noteReceivedFile(const std::string& guestPath);

    // Addresses the host has not taken yet; the oldest go first beyond this.
    static constexpr std::size_t maxPendingURLs = 100;
    void announceURL(const std::string& url);
    // The pending URLs, handed over once.
    std::vector<std::string> takeURLs();
    // The host has answered the address: it leaves the list, and a resumed guest asks no more.
    void forgetURL(const std::string& url);

    void log(const std::string& message);
    std::vector<std::string> logs();

    void setPorts(std::vector<GuestPort> ports);
    void setNetworkAttached(bool attached);
    void setShares(const std::vector<GuestShare>& shares);

    // The desktop, with the lock held for the call. Afterwards the stream hears of a changed front
    // app, and waiters on the desktop wake; `touches` receives the count of calls so far, this one
    // included, for waitForDesktopTouch.
    template <typename F>
    auto withDesktop(F&& function, long long* touches = nullptr) {
        std::lock_guard lock(m_mutex);
        struct AfterCall {
            Guest& guest;
            long long* touches;
            ~AfterCall() {
                guest.publishFrontAppIfChanged();
                guest.noteDesktopTouched(touches);
            }
        } after{*this, touches};
        return function(m_desktop);
    }
    // Until a call touches the desktop after the `seen`-th one, or the deadline passes.
    void waitForDesktopTouch(long long seen, std::chrono::steady_clock::time_point deadline);

    // Pushes the current state to a new event-stream reader and adds it to the hub, atomically.
    void subscribe(const std::shared_ptr<EventHub::Subscriber>& subscriber);

    // Hands the guest's part of a saved state to `write`, its byte strings borrowed by `parts`:
    // the guest's state stays as it is until `write` returns.
    void saveState(const std::function<void(nlohmann::json guestState, SavedStateToWrite& parts)>& write);
    void restoreState(const nlohmann::json& state, SavedGuestState& saved);

private:
    std::optional<ClipboardContent> currentClipboard() override;
    void replaceClipboard(ClipboardContent content) override {
        m_clipboard = std::make_shared<const ClipboardContent>(std::move(content));
    }
    GuestFileSystem& files() override { return m_fileSystem; }
    bool startTerminalCommand(int windowID, const std::string& command) override;
    void shutDown() override;
    void note(const std::string& message) override { appendLog(message); }

    nlohmann::json filesEvent() const;
    nlohmann::json portsEvent() const;
    nlohmann::json appEvent() const;
    void appendLog(const std::string& message);
    void publishFrontAppIfChanged();
    // With the lock held.
    void noteDesktopTouched(long long* touches = nullptr);

    GuestOptions m_options;
    GuestFileSystem& m_fileSystem;
    EventHub& m_events;

    std::mutex m_mutex;
    std::shared_ptr<const ClipboardContent> m_clipboard;
    std::vector<std::string> m_fileQueue;
    std::vector<std::string> m_urls;
    std::deque<std::string> m_logs;
    std::vector<GuestPort> m_ports;
    GuestDesktop m_desktop;
    // Calls that may have changed the desktop, and the waiters for the next one.
    long long m_desktopTouches = 0;
    std::condition_variable m_desktopTouched;
    std::string m_publishedFrontApp;
    std::function<void()> m_shutdownHandler;
};

}  // namespace pelko::guest
