// ptrace stops the program at each system call's entry; the ones that change files are counted,
// and at the wanted one the process is killed while it waits in that stop, so the call never runs.
#include "platform/testing/InterruptedRun.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace pelko::testing {

namespace {

// Judges a call at its entry from its number and arguments alone, so one that would go on to fail
// counts as well.
bool changesFiles(const __ptrace_syscall_info& call) {
    const auto& a = call.entry.args;
    switch (call.entry.nr) {
        // Output to the terminal or a pipe is not a change to a file.
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_pwritev2:
            // Only the descriptor number is looked at: 0 to 2 do not count, 3 and above do,
            // whatever they are open on.
            return a[0] > 2;
        case SYS_openat:
            // The flags are the third argument here and the second in open. Asking to create
            // counts even when the file already exists.
            return (a[2] & (O_CREAT | O_TRUNC)) != 0;
        case SYS_ioctl:
            return a[1] == FICLONE;
#ifdef SYS_open
        // Some architectures, arm64 among them, have only the newer "at" forms of these calls.
        case SYS_open:
            return (a[1] & (O_CREAT | O_TRUNC)) != 0;
        case SYS_creat:
        case SYS_rename:
        case SYS_mkdir:
        case SYS_rmdir:
        case SYS_unlink:
        case SYS_symlink:
        case SYS_link:
        case SYS_chmod:
#endif
        case SYS_copy_file_range:
        case SYS_sendfile:
        case SYS_ftruncate:
        case SYS_truncate:
        case SYS_fallocate:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_mkdirat:
        case SYS_unlinkat:
        case SYS_symlinkat:
        case SYS_linkat:
        case SYS_fchmod:
        case SYS_fchmodat:
        case SYS_fsync:
        case SYS_fdatasync:
        case SYS_setxattr:
        case SYS_fsetxattr:
        case SYS_removexattr:
        case SYS_fremovexattr:
            return true;
        default:
            return false;
    }
}

// Everything the child needs is made before the fork, so that it allocates nothing after it.
struct ChildImage {
    // Owns the characters that argv and envp point into, so it must stay unchanged once they are
    // filled.
    std::vector<std::string> strings;
    std::vector<char*> argv, envp;
    ChildImage(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
        strings.push_back(program);
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        strings.insert(strings.end(), environment.begin(), environment.end());
        // Pointers are taken only after the last insertion, since growth may move the strings.
        // With two arguments, indices 0 to 2 go to argv and the rest to envp.
        for (std::size_t i = 0; i < strings.size(); ++i)
            (i <= arguments.size() ? argv : envp).push_back(strings[i].data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
};

// Runs in the forked child and never returns. Exit code 126 means tracing was refused and 127 that
// execve failed; execve does not search PATH, so the program must be given as a path.
[[noreturn]] void startChild(ChildImage& image, KillPoint kind, long long point) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (kind == KillPoint::atFileByte) {
        // The hard limit is lowered too, so an ordinary program cannot raise it again.
        const rlimit size{rlim_t(point), rlim_t(point)};
        ::setrlimit(RLIMIT_FSIZE, &size);
        // An ignored signal stays ignored across execve, and the write would then fail with EFBIG
        // instead of ending the program.
        std::signal(SIGXFSZ, SIG_DFL);
    } else if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        ::_exit(126);
    }
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
}

InterruptedRunResult collect(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    InterruptedRunResult result;
    // Death by any signal counts as killed, not by SIGXFSZ alone; changes stays 0 because nothing
    // is traced here.
    result.killed = WIFSIGNALED(status);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

InterruptedRunResult trace(pid_t pid, long long point) {
    InterruptedRunResult result;
    int status = 0;
    // A traced child stops with SIGTRAP once execve succeeds, so the options are in place before
    // the program's first instruction. A failed execve shows up as an exit, not a stop, and
    // throws.
    if (::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
        throw std::runtime_error("the traced program did not start");
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                 PTRACE_O_TRACEVFORK);
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    for (;;) {
        // Waits for any child, because the program's threads and forks report here as well. This
        // also collects other children of the calling process, so it should have none running.
        const pid_t stopped = ::waitpid(-1, &status, __WALL);
        if (stopped < 0) {
            if (errno == EINTR)
                continue;
            break;  // every traced thread and child is gone
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (stopped == pid && !result.killed && WIFEXITED(status))
                result.exitCode = WEXITSTATUS(status);
            continue;
        }
        int deliver = 0;
        const int signal = WSTOPSIG(status);
        // PTRACE_O_TRACESYSGOOD adds 0x80 to the signal of system call stops, which tells them
        // from a real SIGTRAP.
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info call{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, stopped, sizeof call, &call) > 0 &&
                call.op == PTRACE_SYSCALL_INFO_ENTRY && changesFiles(call)) {
                // Counts the changes already let through, so points start at 0: point 2 lets two
                // changes happen and kills before the third.
                if (result.changes == point && !result.killed) {
                    ::kill(pid, SIGKILL);
                    result.killed = true;
                    continue;  // left in its stop: the call never runs
                }
                ++result.changes;
            }
        } else if (signal != SIGTRAP && signal != SIGSTOP) {
            // SIGTRAP and SIGSTOP are held back because tracing itself raises them, at fork events
            // and at the first stop of a new thread or child.
            deliver = signal;  // the program's own signals
        }
        ::ptrace(PTRACE_SYSCALL, stopped, nullptr, deliver);
    }
    return result;
}

}  // namespace

InterruptedRunResult runInterrupted(const std::string& program, const std::vector<std::string>& arguments,
                                    KillPoint kind, long long point,
                                    const std::vector<std::string>& environment) {
    // Another thread may hold the allocator's lock at the fork, and in the child nobody would ever
    // release it.
    ChildImage image(program, arguments, environment);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        startChild(image, kind, point);
    return kind == KillPoint::atFileByte ? collect(pid) : trace(pid, point);
}

}  // namespace pelko::testing
