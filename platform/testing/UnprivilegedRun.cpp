// A forked child, its findings written back through a pipe.
#include "platform/testing/UnprivilegedRun.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace pelko::testing {

namespace fs = std::filesystem;

// Runs `body` in a forked child, as nobody when the caller is root and as the current user
// otherwise. What comes back is the returned text alone: changes `body` makes to variables stay in
// the child. An empty result means that it found nothing and the child ended normally.
std::string runUnprivileged(const fs::path& folder, const std::function<std::string()>& body, int descriptors) {
    constexpr uid_t nobody = 65534;
    if (::geteuid() == 0) {
        // The folder itself is handed over here, and the walk below takes care of what it holds.
        if (::lchown(folder.c_str(), nobody, nobody) != 0)
            return "The folder " + folder.string() + " cannot be handed over to nobody.";
        // Entry by entry relative to its folder: a tree thousands of folders deep costs no more
        // than its entries.
        const platform::UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const platform::FolderTreeWalk handOver({.unreadable = platform::FolderTreeWalk::Unreadable::stops,
                                                 .visit = [](const platform::FolderTreeWalk::Entry& entry) {
                                                     const std::string name(entry.name);
                                                     return ::fchownat(entry.folder, name.c_str(), nobody,
                                                                       nobody, AT_SYMLINK_NOFOLLOW) == 0
                                                                ? 0
                                                                : errno;
                                                 }});
        // The walk is skipped when the folder could not be opened, and the message then names no
        // entry.
        if (const auto failure = top ? handOver.walk(top.get()) : std::nullopt; !top || failure)
            return "The entry " + (failure ? failure->path : std::string()) + " of " + folder.string() +
                   " cannot be handed over to nobody.";
    }
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return "No pipe for the unprivileged run.";
    platform::UniqueFd reading(pipe[0]);
    platform::UniqueFd writing(pipe[1]);
    const pid_t child = ::fork();
    if (child < 0)
        return "No child for the unprivileged run.";
    if (child == 0) {
        reading.close();
        std::string findings;
        // The user is changed last, because the process loses the right to change its groups with
        // it. Setting the real, effective and saved ids together leaves no root id to return to.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                                 ::setresuid(nobody, nobody, nobody) != 0)) {
            findings = "Cannot become the user nobody.";
        } else if (const rlimit few{rlim_t(descriptors), rlim_t(descriptors)};
                   descriptors > 0 && ::setrlimit(RLIMIT_NOFILE, &few) != 0) {
            // A count of zero or less keeps the inherited limit. Descriptors already open survive
            // a lower one, so the pipe can still carry the findings.
            findings = "Cannot limit the descriptors to " + std::to_string(descriptors) + ".";
        } else {
            // A standard exception becomes a finding, so it does not unwind into the child's copy
            // of the calling test.
            try {
                findings = body();
            } catch (const std::exception& error) {
                findings = std::string("Threw: ") + error.what();
            }
        }
        // The child then leaves by _exit, which runs no exit handlers and does not flush output
        // buffers copied from the parent.
        platform::DescriptorIO::writeAll(writing.get(), findings);
        ::_exit(0);
    }
    // The read below meets the end of the pipe only once every writing end is closed, this
    // process's own included.
    writing.close();
    std::string findings;
    char buffer[4096];
    // The pipe is drained before the child is waited for: findings larger than the pipe's capacity
    // would otherwise block the child's write while the parent waits for it to end.
    for (;;) {
        const ssize_t got = platform::DescriptorIO::readSome(reading.get(), buffer, sizeof(buffer));
        if (got <= 0)
            break;
        findings.append(buffer, std::size_t(got));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The raw wait status is reported, so an exit code of 1 shows as 256 and a death by signal 9
    // as 9. Findings already received are kept in front of it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        findings += "The unprivileged run ended with status " + std::to_string(status) + ".";
    return findings;
}

}  // namespace pelko::testing
