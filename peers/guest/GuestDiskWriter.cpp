// The write-back thread: it waits on the watcher, gathers changes for a moment, commits them.
#include "peers/guest/GuestDiskWriter.h"

#include "peers/guest/GuestError.h"
#include "platform/files/OpenFolder.h"
#include "platform/virt/GuestStartLook.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace pelko::guest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// For the tests of whoever stops the machine: the start's look waits while the file that
// PELKOVM_GUEST_START_LOOK_GATE names is there, as a look over a million files takes a while.
void passStartLookGate() {
    const char* gate = std::getenv("PELKOVM_GUEST_START_LOOK_GATE");
    if (!gate || !*gate)
        return;
    struct stat status {};
    while (::lstat(gate, &status) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The working copy sits beside the disk, in a bundle that may come from someone else: what is in
// its place and no real folder (a link to a folder elsewhere, a FIFO) is removed as it stands,
// never followed, so the guest's files are never unpacked, cleared or made private elsewhere.
platform::OpenFolder preparedFolder(const fs::path& root) {
    const auto cannotBeMade = [&] {
        return GuestError("The guest's folder " + root.string() + " cannot be made.");
    };
    const auto parent = platform::OpenFolder::open(root.parent_path());
    if (!parent)
        throw cannotBeMade();
    auto folder = parent->makeFolder(root.filename().string(), 0700);
    if (!folder || ::fchmod(folder->descriptor(), 0700) != 0)
        throw cannotBeMade();
    return std::move(*folder);
}

}  // namespace

GuestDiskWriter::GuestDiskWriter(const fs::path& disk, fs::path root,
                                 const platform::GuestDiskStore::Progress& progress,
                                 std::optional<std::uint64_t> memory, GuestFileWatcher::AddWatch addWatch)
    : m_store(disk, {}, memory),
      m_rootPath(std::move(root)),
      m_root(preparedFolder(m_rootPath)) {
    // The watches go on the folders as the start leaves them; over a kept working copy, which the
    // start leaves as it is, they are set while the disk's index loads, and its steps come from
    // both.
    std::mutex stepping;
    const platform::GuestDiskStore::Progress step = [&] {
        std::lock_guard lock(stepping);
        if (progress)
            progress();
    };
    try {
        // The folders the guest shut that the watcher opens to set its watches as it starts; its
        // notes outlive the start.
        struct ShutAtStart {
            std::mutex mutex;
            bool starting = true;
            platform::SlashPathSet folders;
        };
        const auto shutAtStart = std::make_shared<ShutAtStart>();
        const auto workingCopy = m_store.checkOutBeside(m_root, step, [&] {
            // The shut folders it opens are noted where the commits note theirs: the start cleared
            // the record before this runs, and the watcher's walks and the commits run one at a
            // time after it, so one record names whatever is open when the guest is cut short.
            platform::WideningNotes notes = m_store.widenedNotes().asNotes();
            notes.before = [before = notes.before, shutAtStart](const std::string& path,
                                                                platform::WidenedMode& mode) {
                {
                    std::lock_guard lock(shutAtStart->mutex);
                    if (shutAtStart->starting)
                        shutAtStart->folders.insert(path);
                }
                return before ? before(path, mode) : true;
            };
            m_watcher =
                std::make_unique<GuestFileWatcher>(m_root, std::move(addWatch), step, std::move(notes));
        });
        platform::SlashPathSet shut;
        {
            std::lock_guard lock(shutAtStart->mutex);
            shutAtStart->starting = false;
            shut = std::move(shutAtStart->folders);
        }
        // What the disk lacks of the working copy it kept is the first change written back: the
        // guest is ready without waiting for a look at each of its entries, and a stop before then
        // writes it all the same. After a clean stop too: what was put into the working copy while
        // the machine was stopped is the guest's, and the disk takes it now. But what the shut
        // folders hold is written back now, while the guest does not run yet: they are open only
        // before it is ready, and the first write-back takes them as they are then, never opening
        // them again.
        if (workingCopy == platform::GuestDiskStore::WorkingCopy::kept) {
            m_pending.insert("");
            m_startLookPending = true;
            if (!shut.empty()) {
                try {
                    m_store.commit(m_root, std::set<std::string>(shut.begin(), shut.end()), {}, {}, step);
                    m_lookedAtAtStart = std::move(shut);
                } catch (const platform::VirtError&) {
                    // The first write-back takes them with the rest, and tells what fails.
                }
            }
        }
        // What the watcher tells of now is the start's own doing (the modes it opened and put
        // back, and what a walk of a folder it tells of opens again): nothing else writes the
        // working copy before the guest runs. A few rounds at most.
        for (int round = 0; round < 4; ++round) {
            std::set<std::string> ownDoing;
            if (!m_watcher->collect(ownDoing) && ownDoing.empty())
                break;
        }
    } catch (const platform::VirtError& failure) {
        throw GuestError(failure.message());
    }
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw GuestError::internal("The guest's disk writer cannot be made.");
    m_wakeRead.reset(pipe[0]);
    m_wakeWrite.reset(pipe[1]);
}

GuestDiskWriter::~GuestDiskWriter() {
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeWrite.get(), &byte, 1);
        m_thread.join();
    }
}

void GuestDiskWriter::start(Log log, std::function<void()> startLookDone) {
    m_log = std::move(log);
    m_startLookDone = std::move(startLookDone);
    // The start left the folders that hold no watch as the disk has them.
    const auto now = Clock::now();
    m_nextUnwatchedWalk = now + unwatchedWalkEvery;
    if (!m_pending.empty())
        m_pendingSince = m_lastChange = now;
    m_thread = std::thread([this] { loop(); });
}

void GuestDiskWriter::flush() {
    std::lock_guard lock(m_mutex);
    flushLocked();
}

void GuestDiskWriter::flushLocked() {
    while (m_watcher->collect(m_pending)) {
    }
    if (!m_pending.empty() || !m_watcher->complete())
        commitPending(true);
}

void GuestDiskWriter::flushAtStop(const Log& say) {
    // Said before the lock, which the look holds while it is under way. A hung system's writer
    // makes no look, and waits for none.
    if (m_startLookPending && !m_frozen && say)
        say(platform::GuestStartLook::waitSentence("stop"));
    flush();
}

void GuestDiskWriter::freeze() {
    std::lock_guard lock(m_mutex);
    m_frozen = true;
}

void GuestDiskWriter::commitPending(bool walkUnwatched) {
    if (m_frozen)
        return;
    const auto start = Clock::now();
    // A commit of the whole copy (the first after a start over a kept one, a lost watch queue)
    // walks the unwatched folders as well: the next walk of them is spaced from it.
    const bool walksUnwatched = walkUnwatched || m_pending.count("");
    // The first write-back after a kept start goes into no folder the start looked at whole,
    // unless the guest changed something there since.
    platform::SlashPathSet lookedAt;
    if (m_pending.count("")) {
        for (const std::string& folder : m_lookedAtAtStart)
            if (std::none_of(m_pending.begin(), m_pending.end(), [&](const std::string& path) {
                    return !path.empty() &&
                           (platform::isAtOrUnder(path, folder) || platform::isAtOrUnder(folder, path));
                }))
                lookedAt.insert(folder);
    }
    try {
        if (m_startLookPending && m_pending.count(""))
            passStartLookGate();
        const auto own = m_store.commit(
            m_root, m_pending, walkUnwatched ? m_watcher->unwatched() : platform::SlashPathSet(), lookedAt);
        if (m_pending.count("")) {
            m_lookedAtAtStart.clear();
            if (m_startLookPending.exchange(false) && m_startLookDone)
                m_startLookDone();
        }
        m_pending.clear();
        m_lastFailure.clear();
        if (walksUnwatched) {
            const auto end = Clock::now();
            m_nextUnwatchedWalk =
                end + std::max<Clock::duration>(unwatchedWalkEvery, (end - start) * unwatchedWalkSpacing);
        }
        dropOwnChanges(own);
    } catch (const platform::VirtError& failure) {
        // What failed stays pending; a full disk is told once, not at every attempt.
        m_nextAttempt = Clock::now() + retryTime;
        if (failure.message() != m_lastFailure && m_log)
            m_log(failure.message());
        m_lastFailure = failure.message();
    }
}

void GuestDiskWriter::dropOwnChanges(const platform::GuestDiskStore::OwnChanges& own) {
    if (own.empty())
        return;
    // The kernel queued the events of the modes put back as they were put back: they are all in
    // by now. An entry whose stamp moved on since was changed by the guest too and stays pending.
    std::set<std::string> changed;
    m_watcher->collect(changed);
    for (const std::string& path : changed) {
        const auto ours = own.find(path);
        struct stat status {};
        if (ours == own.end() ||
            ::fstatat(m_root.descriptor(), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(platform::GuestDiskStamp{std::uint64_t(status.st_ino), std::int64_t(status.st_ctim.tv_sec),
                                       std::uint32_t(status.st_ctim.tv_nsec)} == ours->second))
            m_pending.insert(path);
    }
    if (!m_pending.empty()) {
        m_pendingSince = Clock::now();
        m_lastChange = m_pendingSince;
    }
}

Clock::time_point GuestDiskWriter::commitDue() const {
    return std::min(m_lastChange + settleTime, m_pendingSince + longestWait);
}

void GuestDiskWriter::loop() {
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            const auto until = [](Clock::time_point due) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
                return int(std::clamp<long long>(left.count(), 0, 1000));
            };
            if (m_frozen)
                // A hung system writes nothing more: what is pending stays so, and only the watcher's
                // events (collected, so that they do not pile up in the kernel) or the end wake it.
                timeout = -1;
            else if (!m_pending.empty())
                timeout = until(std::max(commitDue(), m_nextAttempt));
            else if (!m_watcher->unwatched().empty())
                timeout = until(std::max(m_nextUnwatchedWalk, m_nextAttempt));
            else if (!m_watcher->complete())
                // A walk cut short is made again by the next collection.
                timeout = 1000;
        }
        pollfd entries[2] = {{m_watcher->fd(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}};
        ::poll(entries, 2, timeout);
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        const bool hadPending = !m_pending.empty();
        const bool changed = entries[0].revents & POLLIN;
        m_watcher->collect(m_pending);
        const auto now = Clock::now();
        if (!hadPending && !m_pending.empty())
            m_pendingSince = now;
        if (changed)
            m_lastChange = now;
        const bool unwatchedDue = !m_watcher->unwatched().empty() && now >= m_nextUnwatchedWalk;
        if (now >= m_nextAttempt && (m_pending.empty() ? unwatchedDue : now >= commitDue()))
            commitPending(unwatchedDue);
    }
}

}  // namespace pelko::guest
