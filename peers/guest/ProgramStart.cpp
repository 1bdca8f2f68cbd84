// The child shares the guest's memory until its exec (clone with CLONE_VM | CLONE_VFORK, as
// posix_spawn does), so a guest holding gigabytes starts a program as fast as a small one and
// needs no room for a copy of itself. The child runs on a stack of its own and makes system calls
// only: all it needs is made beforehand, every signal is blocked across the clone so that no
// handler of the guest runs in it, and what failed it writes into the steps the parent reads once
// the clone returns, which is when the child has exec'd or exited.
#include "peers/guest/ProgramStart.h"

#include "peers/guest/GuestPrograms.h"

#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::guest {

namespace {

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& each : strings)
        pointers.push_back(each.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What the child is handed, and what it hands back when a step fails.
struct ChildSteps {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* workingFolder;
    int output;
    int error;
    bool failed = false;
    int failure = 0;
    bool outsideBounds = false;
};

// The child's stack, with a guard page below it: an overflow faults rather than writing over
// what lies beneath.
class ChildStack {
public:
    static constexpr std::size_t size = 256 * 1024;

    ChildStack()
        : m_base(
              ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
        if (m_base != MAP_FAILED &&
            ::mprotect(m_base, std::size_t(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
            const int error = errno;
            ::munmap(m_base, size);
            m_base = MAP_FAILED;
            errno = error;
        }
    }
    ~ChildStack() {
        if (m_base == MAP_FAILED)
            return;
        // The child never returned from its frames: what AddressSanitizer marked in them is stale.
        ASAN_UNPOISON_MEMORY_REGION(m_base, size);
        ::munmap(m_base, size);
    }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;

    explicit operator bool() const { return m_base != MAP_FAILED; }
    void* top() const { return static_cast<char*>(m_base) + size; }

private:
    void* m_base;
};

// errno here is the starting thread's, which the child shares and which that thread, held until
// the child exec's or exits, does not touch meanwhile.
[[noreturn]] void failInChild(ChildSteps& steps, bool outsideBounds) {
    steps.failure = errno;
    steps.outsideBounds = outsideBounds;
    steps.failed = true;
    ::_exit(127);
}

int runChild(void* argument) {
    ChildSteps& steps = *static_cast<ChildSteps*>(argument);
    if (!GuestPrograms::enterAsProgram())
        failInChild(steps, true);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(steps.output, STDOUT_FILENO) < 0 ||
        ::dup2(steps.error, STDERR_FILENO) < 0 || ::chdir(steps.workingFolder) != 0 || ::setpgid(0, 0) != 0)
        failInChild(steps, false);
    // A handler of the guest's would run on the memory the child shares with it: until the exec,
    // which resets handlers anyway, each signal the guest handles is at its default.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            current.sa_handler != SIG_IGN)
            ::sigaction(signal, &byDefault, nullptr);
    }
    ::sigaction(SIGPIPE, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(steps.program, steps.argv, steps.envp);
    failInChild(steps, false);
}

}  // namespace

StartedProgram startProgram(const ProgramStart& start, pid_t& child) {
    std::vector<std::string> arguments = start.arguments;
    std::vector<std::string> environment = start.environment;
    const std::vector<char*> argv = pointersTo(arguments);
    const std::vector<char*> envp = pointersTo(environment);
    ChildSteps steps{start.program.c_str(),       argv.data(),  envp.data(),
                     start.workingFolder.c_str(), start.output, start.error};
    const ChildStack stack;
    if (!stack)
        return {.error = errno};

    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // No exit signal: the child's end is named only to a wait that asks for such children (__WALL),
    // its starter's, never to the guest's reaping of orphans.
    const pid_t pid =
        ::clone(runChild, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID, &steps, &child);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return {.error = cloneError};
    if (!steps.failed)
        return {.pid = pid};
    while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    return {.error = steps.failure, .outsideBounds = steps.outsideBounds};
}

}  // namespace pelko::guest
