// Starting and reaping on one supervisor thread. A child's parent-death signal fires when the
// thread that started it ends, so the starting thread must live as long as the process; and a
// waitpid(-1) would steal the exits of children that Qt or others started, so each child is
// watched and reaped through its own pidfd. A child shares this process's memory until its exec
// (as vfork does) instead of getting a copy of it: copying the page tables of a large process, and
// the copy-on-write faults of every page this process then writes until the child's exec, cost
// tens of milliseconds on the start of a guest.
#include "platform/virt/ChildProcess.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/AddressSanitizer.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace pelko::platform {

namespace {
// Debian 12's <sys/pidfd.h> declares these without C linkage for C++; the system calls are plain.
int openPidfd(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}
int signalPidfd(int pidfd, int signal) {
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}
}  // namespace

struct ChildProcess::Reaping {
    std::mutex mutex;
    std::condition_variable exited;
    UniqueFd pidfd;
    std::optional<ExitStatus> status;
    ExitHandler onExit;
    // Set once the exit handler has returned: waiters see the handler's work done.
    bool reported = false;
};

namespace {

struct StartRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::vector<int> handedOver;
    std::promise<std::pair<pid_t, int>> outcome;  // pid and pidfd
};

// What the child needs between its start and its exec, all of it made before the start: the
// child runs on this process's memory and may allocate nothing.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    pid_t parent;
    int errorPipe;
    std::array<int, ChildProcess::mostHandedOver> handedOver;
    int handedOverCount;
};

// Runs in the child between its start and its exec, on this process's memory while the starting
// thread waits: system calls only, nothing that writes memory the process uses.
[[noreturn]] void becomeChild(const ChildSetup& setup) {
    int errorPipe = setup.errorPipe;
    // The handlers are this process's, written for its state; a signal that came before the exec
    // must not run one in the child. Ignored signals stay ignored, as across a fork and exec.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
            current.sa_handler != SIG_DFL) {
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigaction(signal, &fallback, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != setup.parent)
        _exit(127);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    // Each handed-over descriptor is first copied above the numbers it goes to, so that placing
    // one never closes another still to be placed; the copies go with the rest.
    const int firstClosed = 3 + setup.handedOverCount;
    if (errorPipe < firstClosed)
        errorPipe = fcntl(errorPipe, F_DUPFD_CLOEXEC, firstClosed);
    std::array<int, ChildProcess::mostHandedOver> copies{};
    for (int i = 0; i < setup.handedOverCount; ++i)
        copies[std::size_t(i)] = fcntl(setup.handedOver[std::size_t(i)], F_DUPFD_CLOEXEC, firstClosed);
    for (int i = 0; i < setup.handedOverCount; ++i) {
        if (errorPipe < 0 || copies[std::size_t(i)] < 0 || dup2(copies[std::size_t(i)], 3 + i) < 0) {
            const int error = errno;
            ssize_t ignored = write(errorPipe, &error, sizeof error);
            (void)ignored;
            _exit(127);
        }
    }
    if (errorPipe > firstClosed)
        close_range(unsigned(firstClosed), unsigned(errorPipe) - 1, 0);
    close_range(unsigned(errorPipe) + 1, ~0U, 0);
    execve(setup.program, setup.argv, setup.envp);
    const int error = errno;
    ssize_t ignored = write(errorPipe, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

int childEntry(void* setup) {
    becomeChild(*static_cast<const ChildSetup*>(setup));
}

// Room for becomeChild's frames; it calls nothing that needs more.
constexpr std::size_t childStackSize = 64 * 1024;

pid_t startChild(const ChildSetup& setup) {
    if constexpr (builtWithAddressSanitizer) {
        // AddressSanitizer cannot follow a child that runs on a stack this process made for it (it
        // takes the child's frames for overflows), so a sanitized build starts each child as a
        // plain copy of the process, which it understands; the child does the same before its exec.
        const pid_t pid = ::fork();
        if (pid == 0)
            becomeChild(setup);
        return pid;
    } else {
        // This thread waits (CLONE_VFORK) until the child has exec'd or ended. Only the supervisor
        // thread starts children, one at a time, so they can share one stack.
        alignas(16) static std::array<char, childStackSize> stack{};
        return ::clone(childEntry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                       const_cast<ChildSetup*>(&setup));
    }
}

ChildProcess::ExitStatus decode(int status) {
    if (WIFSIGNALED(status))
        return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}

class Supervisor {
public:
    static Supervisor& instance() {
        // Never destroyed: its thread must outlive every child it started.
        static Supervisor* supervisor = new Supervisor;
        return *supervisor;
    }

    std::pair<pid_t, int> start(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::vector<int>& handedOver) {
        auto request = std::make_shared<StartRequest>();
        request->program = program;
        request->arguments = arguments;
        request->handedOver = handedOver;
        auto outcome = request->outcome.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        wake();
        return outcome.get();
    }

    void watch(int pidfd, pid_t pid, std::shared_ptr<ChildProcess::Reaping> reaping) {
        {
            std::lock_guard lock(m_mutex);
            m_watched.push_back({pidfd, pid, std::move(reaping)});
        }
        wake();
    }

private:
    struct Watched {
        int pidfd;
        pid_t pid;
        std::shared_ptr<ChildProcess::Reaping> reaping;
    };

    Supervisor() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_thread([this] { run(); }) {
        m_thread.detach();
    }

    void wake() {
        const std::uint64_t one = 1;
        ssize_t ignored = ::write(m_wakeFd.get(), &one, sizeof one);
        (void)ignored;
    }

    void run() {
        for (;;) {
            std::vector<Watched> watched;
            std::deque<std::shared_ptr<StartRequest>> requests;
            {
                std::lock_guard lock(m_mutex);
                requests.swap(m_requests);
                watched = m_watched;
            }
            for (const auto& request : requests)
                launch(*request);
            if (!requests.empty())
                continue;

            std::vector<pollfd> fds{{m_wakeFd.get(), POLLIN, 0}};
            for (const auto& child : watched)
                fds.push_back({child.pidfd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents) {
                std::uint64_t count;
                ssize_t ignored = ::read(m_wakeFd.get(), &count, sizeof count);
                (void)ignored;
            }
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents)
                    reap(watched[i - 1]);
        }
    }

    void launch(StartRequest& request) {
        std::vector<std::string> strings = request.arguments;
        std::vector<char*> argv;
        for (auto& argument : strings)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string program = request.program.string();

        int errorPipe[2];
        if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
            request.outcome.set_exception(std::make_exception_ptr(failure(program, errno)));
            return;
        }
        UniqueFd errorReader(errorPipe[0]);
        UniqueFd errorWriter(errorPipe[1]);
        ChildSetup setup{program.c_str(),
                         argv.data(),
                         environ,
                         ::getpid(),
                         errorWriter.get(),
                         {},
                         int(request.handedOver.size())};
        std::copy(request.handedOver.begin(), request.handedOver.end(), setup.handedOver.begin());
        // No signal handler of this process may run in the child before it resets them.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        const pid_t pid = startChild(setup);
        const int startError = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // Closed at once: the read below then ends when the child's exec closes the only writer left.
        errorWriter.reset();
        if (pid < 0) {
            request.outcome.set_exception(std::make_exception_ptr(failure(program, startError)));
            return;
        }
        int execError = 0;
        ssize_t got;
        do {
            got = ::read(errorReader.get(), &execError, sizeof execError);
        } while (got < 0 && errno == EINTR);
        errorReader.reset();
        const int pidfd = got > 0 ? -1 : openPidfd(pid);
        const int pidfdError = errno;
        if (got > 0 || pidfd < 0) {
            if (got <= 0)
                ::kill(pid, SIGKILL);
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            request.outcome.set_exception(
                std::make_exception_ptr(failure(program, got > 0 ? execError : pidfdError)));
            return;
        }
        request.outcome.set_value({pid, pidfd});
    }

    void reap(const Watched& child) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(child.pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == 0)
            return;  // Not yet exited: a stop is not reported through the pidfd, so this is rare.
        const ChildProcess::ExitStatus exit = decode(status);
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_watched, [&](const Watched& watched) { return watched.pidfd == child.pidfd; });
        }
        ChildProcess::ExitHandler handler;
        {
            std::lock_guard lock(child.reaping->mutex);
            child.reaping->pidfd.reset();
            child.reaping->status = exit;
            handler = std::move(child.reaping->onExit);
        }
        if (handler)
            handler(exit);
        {
            std::lock_guard lock(child.reaping->mutex);
            child.reaping->reported = true;
        }
        child.reaping->exited.notify_all();
    }

    static VirtError failure(const std::string& program, int error) {
        return VirtError(VirtError::Code::internalError,
                         "The program '" + program + "' cannot be run: " + std::strerror(error) + ".");
    }

    std::mutex m_mutex;
    std::deque<std::shared_ptr<StartRequest>> m_requests;
    std::vector<Watched> m_watched;
    UniqueFd m_wakeFd;
    std::thread m_thread;
};

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments,
                                                  ExitHandler onExit, const std::vector<int>& handedOver) {
    if (handedOver.size() > mostHandedOver)
        throw VirtError(VirtError::Code::internalError,
                        "The program '" + program.string() + "' cannot be handed " +
                            std::to_string(handedOver.size()) + " descriptors.");
    auto [pid, pidfd] = Supervisor::instance().start(program, arguments, handedOver);
    auto reaping = std::make_shared<Reaping>();
    reaping->pidfd.reset(pidfd);
    reaping->onExit = std::move(onExit);
    Supervisor::instance().watch(pidfd, pid, reaping);
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(reaping)));
}

ChildProcess::~ChildProcess() {
    kill();
}

bool ChildProcess::sendSignal(int signal) {
    std::lock_guard lock(m_reaping->mutex);
    return m_reaping->pidfd && signalPidfd(m_reaping->pidfd.get(), signal) == 0;
}

std::optional<ChildProcess::ExitStatus> ChildProcess::exitStatus() const {
    std::lock_guard lock(m_reaping->mutex);
    return m_reaping->status;
}

std::optional<ChildProcess::ExitStatus> ChildProcess::waitForExit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_reaping->mutex);
    if (!m_reaping->exited.wait_for(lock, timeout, [&] { return m_reaping->reported; }))
        return std::nullopt;
    return m_reaping->status;
}

ChildProcess::ExitStatus ChildProcess::kill() {
    sendSignal(SIGKILL);
    std::unique_lock lock(m_reaping->mutex);
    m_reaping->exited.wait(lock, [&] { return m_reaping->reported; });
    return *m_reaping->status;
}

}  // namespace pelko::platform
