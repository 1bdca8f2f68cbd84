#pragma once
// The lock file "quenby.pid": which process has charge of a VM. One line, "embedded:<pid>" for
// an application-managed process (a helper or an in-process session) or the bare pid for the
// outside tool. Advisory: writing it checks for no other owner.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::kit {

class VMFileLayout;

class VMLockOwner {
public:
    static VMLockOwner cli(std::int32_t pid) { return VMLockOwner(false, pid); }
    static VMLockOwner embedded(std::int32_t pid) { return VMLockOwner(true, pid); }

    std::int32_t pid() const { return m_pid; }
    bool isEmbedded() const { return m_embedded; }

    // The file's text, line feed included.
    std::string text() const;
    // Nothing for text that names no usable owner (see readVMLockOwner).
    static std::optional<VMLockOwner> fromText(std::string_view text);

    // A signal-0 probe finds the process. EPERM counts as alive: the process exists but belongs
    // to someone else. Process identifiers below 2 are never alive: a probe of 0 or -1 would
    // reach a whole process group, and 1 is init, never a VM owner. A process that has ended and
    // waits to be collected by its parent (a zombie) is not alive.
    bool isAlive() const;

    // Whether the process holds the VM's "disk.img" open, as the process that runs a VM does from
    // its launch to its end. The lock is input like the rest of a bundle (a copy may name any
    // process of the user, or one on the machine it came from): a process is signalled for a VM
    // only when this holds. False when the disk is not a regular file of the bundle, has another
    // name (a hard link, which no start accepts), or the process's descriptors cannot be read.
    bool runsVM(const VMFileLayout& layout) const;

    bool operator==(const VMLockOwner&) const = default;

private:
    VMLockOwner(bool embedded, std::int32_t pid) : m_embedded(embedded), m_pid(pid) {}
    bool m_embedded;
    std::int32_t m_pid;
};

// Replaces any earlier lock atomically; FileSystemError on failure.
void writeVMLockOwner(const VMLockOwner& owner, const std::filesystem::path& lockURL);

// Never fails: a missing, unreadable, non-UTF-8, empty or malformed lock, and one naming a
// process identifier below 2, all read as no owner.
std::optional<VMLockOwner> readVMLockOwner(const std::filesystem::path& lockURL);

// Deletes the lock; every error, a missing file included, is ignored.
void removeVMLock(const std::filesystem::path& lockURL);

// Writes the lock for `owner` unless a live process other than this one holds it, and then
// returns that holder instead, writing nothing. The check and the write happen under an
// exclusive flock on the folder that holds the lock, which the helper's claim takes too, so two
// processes can never both pass the check. FileSystemError when the write fails.
std::optional<VMLockOwner> claimVMLock(const VMLockOwner& owner, const std::filesystem::path& lockURL);

// Deletes the lock only while it still names this process: a lock that another process has
// taken meanwhile stays theirs.
void releaseVMLock(const std::filesystem::path& lockURL);

// A lock this process has claimed, released when the guard goes.
class HeldVMLock {
public:
    explicit HeldVMLock(std::filesystem::path lockURL) : m_lockURL(std::move(lockURL)) {}
    ~HeldVMLock() { releaseVMLock(m_lockURL); }
    HeldVMLock(const HeldVMLock&) = delete;
    HeldVMLock& operator=(const HeldVMLock&) = delete;

private:
    std::filesystem::path m_lockURL;
};
// Deletes the lock only while it still names process `pid` (a holder found stale or stopped),
// checked under the same flock as a claim: a lock that another process has taken since stays.
void removeVMLockHeldBy(std::int32_t pid, const std::filesystem::path& lockURL);

// The refusal for a VM whose lock a live process holds: "VM '<name>' is already running inside
// PelkoVM." for an embedded holder, "VM '<name>' is already running under PID <pid>." otherwise.
std::string alreadyRunningMessage(const std::string& vmName, const VMLockOwner& holder);

// The owner when it is alive. A lock naming a dead process is stale: it is removed, and the
// result is nothing as if there were no lock, unless a live process has claimed the lock since it
// was read; that one is the result.
std::optional<VMLockOwner> liveVMLockOwner(const std::filesystem::path& lockURL);

}  // namespace pelko::kit
