#pragma once
// The guest's disk write-back: the working folder is brought to the disk's files at start, or kept
// as the guest left it when it comes from the disk's current state (what the disk lacks of it,
// also what was put into it while the machine was stopped, is then the first change written back,
// the start's look, but for what the folders the guest shut hold, written back before the guest is
// ready so that none is opened after), then every change the watcher reports reaches the
// disk within a second (a commit once the folder has been quiet for a moment, or a little under a
// second after the first change while writes go on, so that a burst of writes goes in one commit
// rather than file halves), and at once on flush().
// Folders past the host's limit on watches tell nothing: they are walked now and then, spaced so
// that an idle guest spends little on them.

#include "peers/guest/GuestFileWatcher.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStore.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace pelko::guest {

class GuestDiskWriter {
public:
    // How long the folder stays quiet before its changes are committed...
    static constexpr std::chrono::milliseconds settleTime{200};
    // ...and how long they wait at most while changes go on.
    static constexpr std::chrono::milliseconds longestWait{800};
    // How long a failed commit (a full disk) waits before it is tried again.
    static constexpr std::chrono::seconds retryTime{3};
    // A walk of the folders that hold no watch comes again no sooner than this many times its own
    // length after its end, and no sooner than a second.
    static constexpr int unwatchedWalkSpacing = 20;
    static constexpr std::chrono::seconds unwatchedWalkEvery{1};

    using Log = std::function<void(const std::string&)>;

    // Brings the folder to the disk's files, or keeps it, and starts watching it (through
    // `addWatch`, none: the kernel's), telling each step of both to `progress`. `memory`: the machine's,
    // which the disk's index must fit in. Throws GuestError.
    GuestDiskWriter(const std::filesystem::path& disk, std::filesystem::path root,
                    const platform::GuestDiskStore::Progress& progress = {},
                    std::optional<std::uint64_t> memory = std::nullopt,
                    GuestFileWatcher::AddWatch addWatch = {});
    ~GuestDiskWriter();
    GuestDiskWriter(const GuestDiskWriter&) = delete;
    GuestDiskWriter& operator=(const GuestDiskWriter&) = delete;

    // Starts writing changes back; a commit failure is told once through `log`. `startLookDone`
    // runs, on whichever thread made it, once the start's look has been made.
    void start(Log log, std::function<void()> startLookDone = {});
    // Whether the start kept the working copy and has yet to look at each of its entries.
    bool startLookPending() const { return m_startLookPending; }
    // Commits whatever changed, now.
    void flush();
    // At a stop, once nothing of the guest writes any more: flush(). A start's look not yet made
    // (or under way) is made (or waited for) first, which over many entries takes a while: `say`
    // is told so, beforehand.
    void flushAtStop(const Log& say);
    // Writes nothing more, as a hung system does.
    void freeze();

    // The working copy, open.
    const platform::OpenFolder& root() const { return m_root; }
    // Where whoever else opens a shut entry of the working copy for a moment (the agent) notes it.
    platform::GuestDiskWidenedNotes& widenedNotes() { return m_store.widenedNotes(); }

private:
    void loop();
    // flush() with m_mutex held.
    void flushLocked();
    // When the pending changes are to be committed; with m_mutex held.
    std::chrono::steady_clock::time_point commitDue() const;
    // With m_mutex held; `walkUnwatched`: the folders that hold no watch are walked too.
    void commitPending(bool walkUnwatched);
    // Leaves out of what is pending what the watcher tells of the commit's own doing.
    void dropOwnChanges(const platform::GuestDiskStore::OwnChanges& own);

    platform::GuestDiskStore m_store;
    std::filesystem::path m_rootPath;
    // The working copy as it was opened at start: commits go through it, whatever its path names
    // by now.
    platform::OpenFolder m_root;
    std::unique_ptr<GuestFileWatcher> m_watcher;
    Log m_log;
    std::function<void()> m_startLookDone;

    std::mutex m_mutex;
    std::set<std::string> m_pending;
    // The shut folders a kept start wrote back before the guest ran, until the first write-back.
    platform::SlashPathSet m_lookedAtAtStart;
    // Until the first write-back after a kept start has looked at each entry: read without the
    // lock, which that look holds.
    std::atomic<bool> m_startLookPending = false;
    std::chrono::steady_clock::time_point m_pendingSince;
    std::chrono::steady_clock::time_point m_lastChange;
    std::chrono::steady_clock::time_point m_nextAttempt;
    std::chrono::steady_clock::time_point m_nextUnwatchedWalk;
    std::string m_lastFailure;
    // Read without the lock at a stop.
    std::atomic<bool> m_frozen = false;

    platform::UniqueFd m_wakeRead;
    platform::UniqueFd m_wakeWrite;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace pelko::guest
