// Reading, writing and probing the lock file.
#include "kit/bundle/VMLockOwner.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMFileLayout.h"
#include "platform/files/FolderLock.h"
#include "platform/files/OpenFolder.h"
#include "platform/text/NumberText.h"
#include "platform/text/WellFormedUTF8.h"
#include "platform/virt/ProcessStat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::kit {

namespace {

constexpr std::string_view embeddedPrefix = "embedded:";

bool isWhitespaceOrLineBreak(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string VMLockOwner::text() const {
    return (m_embedded ? std::string(embeddedPrefix) : std::string()) + std::to_string(m_pid) + "\n";
}

std::optional<VMLockOwner> VMLockOwner::fromText(std::string_view text) {
    if (!platform::isWellFormedUTF8(text))
        return std::nullopt;
    while (!text.empty() && isWhitespaceOrLineBreak(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isWhitespaceOrLineBreak(text.back()))
        text.remove_suffix(1);
    const bool embedded = text.starts_with(embeddedPrefix);
    if (embedded)
        text.remove_prefix(embeddedPrefix.size());
    const auto pid = platform::parseDecimal<std::int32_t>(text);
    // 0, 1 and negative identifiers name no process a VM could belong to; worse, a later
    // signal to them would reach a process group or init.
    if (!pid || *pid < 2)
        return std::nullopt;
    return VMLockOwner(embedded, *pid);
}

bool VMLockOwner::isAlive() const {
    if (m_pid < 2)
        return false;
    if (::kill(m_pid, 0) != 0 && errno != EPERM)
        return false;
    // A process that has ended but that its parent has not collected yet still takes signals; it
    // runs no VM. Where its state cannot be read, it counts as alive.
    const auto stat = platform::readProcessStat("/proc/" + std::to_string(m_pid) + "/stat");
    return !stat || (stat->state != 'Z' && stat->state != 'X');
}

bool VMLockOwner::runsVM(const VMFileLayout& layout) const {
    if (m_pid < 2)
        return false;
    // A start refuses a disk with a second name (a hard link), so no VM runs on one: a process
    // holding such a file open holds it under its other name, which may be anyone's file.
    struct stat disk {};
    if (::fstatat(AT_FDCWD, layout.diskURL().c_str(), &disk, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(disk.st_mode) || disk.st_nlink != 1)
        return false;
    const auto descriptors = platform::OpenFolder::open("/proc/" + std::to_string(m_pid) + "/fd");
    if (!descriptors)
        return false;
    for (const std::string& name : descriptors->names()) {
        // Each entry leads to the open file itself, wherever it lies and whatever its name.
        struct stat held {};
        if (::fstatat(descriptors->descriptor(), name.c_str(), &held, 0) == 0 && held.st_dev == disk.st_dev &&
            held.st_ino == disk.st_ino)
            return true;
    }
    return false;
}

void writeVMLockOwner(const VMLockOwner& owner, const std::filesystem::path& lockURL) {
    // After a crash of the machine its owner is gone whatever the file says, and an empty or
    // missing file names no owner; a flush would only hold up every VM's start.
    writeFileAtomically(lockURL, owner.text(), WriteDurability::unsynced);
}

std::optional<VMLockOwner> readVMLockOwner(const std::filesystem::path& lockURL) {
    try {
        // One short line; anything longer names no owner.
        return VMLockOwner::fromText(readFileContents(lockURL, 4096));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void removeVMLock(const std::filesystem::path& lockURL) {
    std::error_code ignored;
    std::filesystem::remove(lockURL, ignored);
}

std::optional<VMLockOwner> liveVMLockOwner(const std::filesystem::path& lockURL) {
    const auto owner = readVMLockOwner(lockURL);
    if (!owner || owner->isAlive())
        return owner;
    // Stale, as read without the flock: look again under it before removing anything.
    const platform::FolderLock guard(lockURL.parent_path());
    const auto current = readVMLockOwner(lockURL);
    if (current && current->isAlive())
        return current;
    removeVMLock(lockURL);
    return std::nullopt;
}

std::optional<VMLockOwner> claimVMLock(const VMLockOwner& owner, const std::filesystem::path& lockURL) {
    const platform::FolderLock guard(lockURL.parent_path());
    if (const auto holder = readVMLockOwner(lockURL);
        holder && holder->pid() != ::getpid() && holder->isAlive())
        return holder;
    writeVMLockOwner(owner, lockURL);
    return std::nullopt;
}

void releaseVMLock(const std::filesystem::path& lockURL) {
    removeVMLockHeldBy(::getpid(), lockURL);
}

void removeVMLockHeldBy(std::int32_t pid, const std::filesystem::path& lockURL) {
    const platform::FolderLock guard(lockURL.parent_path());
    if (const auto holder = readVMLockOwner(lockURL); holder && holder->pid() == pid)
        removeVMLock(lockURL);
}

std::string alreadyRunningMessage(const std::string& vmName, const VMLockOwner& holder) {
    if (holder.isEmbedded())
        return "VM '" + vmName + "' is already running inside PelkoVM.";
    return "VM '" + vmName + "' is already running under PID " + std::to_string(holder.pid()) + ".";
}

}  // namespace pelko::kit
