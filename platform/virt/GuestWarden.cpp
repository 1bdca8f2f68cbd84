// The warden is one thread that waits on a signalfd: the signals that end the guest, and SIGCHLD.
// While the guest lives it is the warden's only child (the guest is the subreaper of its own
// programs); once it has ended, its cage is ended, its orphans come here, and what is below the
// warden is ended until nothing is left. The cage catches what a walk of the tree can miss (a
// program whose line of descent forks and exits faster than it is listed), and its keeper ends it
// should the warden be killed. The guest waits before its exec until the warden has placed it in
// the cage, so that it is in it whole or, said, not at all.
#include "platform/virt/GuestWarden.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/GuestConfinement.h"
#include "platform/virt/GuestMountNamespace.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/RuntimeFolder.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

struct Command {
    fs::path runtime;
    bool reserved = false;
    GuestBounds bounds;
    std::vector<std::string> guest;
};

// A count above 0, all digits.
template <typename Number>
bool parseCount(const std::string& text, Number& count) {
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), count);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && count > 0;
}

std::optional<Command> parse(const std::vector<std::string>& arguments) {
    Command command;
    std::size_t i = 0;
    for (; i < arguments.size() && arguments[i] != "--"; ++i) {
        if (arguments[i] == "--runtime" && i + 1 < arguments.size())
            command.runtime = arguments[++i];
        else if (arguments[i] == "--reserved")
            command.reserved = true;
        else if (arguments[i] == "--cpus" && i + 1 < arguments.size() &&
                 parseCount(arguments[i + 1], command.bounds.cpus))
            ++i;
        else if (arguments[i] == "--memory" && i + 1 < arguments.size() &&
                 parseCount(arguments[i + 1], command.bounds.memoryBytes))
            ++i;
        else if (arguments[i] == "--tasks" && i + 1 < arguments.size() &&
                 parseCount(arguments[i + 1], command.bounds.tasks))
            ++i;
        else
            return std::nullopt;
    }
    if (i + 1 >= arguments.size() || command.runtime.empty())
        return std::nullopt;
    command.guest.assign(arguments.begin() + std::ptrdiff_t(i) + 1, arguments.end());
    return command;
}

// The guest as the warden's child, held before its exec until it is placed (released by go()).
struct HeldGuest {
    pid_t pid = -1;
    UniqueFd go;
};

// Starts the guest as the warden's child, tied to it: should the warden be killed outright, the
// guest goes too. The warden is single-threaded here, so the child may do what it likes. It waits
// to be placed (in the cage, so that all the guest ever starts is in it too) before its exec. Its
// memory-backed files go with it where it can have mounts of its own.
HeldGuest startGuest(const std::vector<std::string>& guest, const sigset_t& guestMask,
                     std::uint64_t memoryBytes) {
    std::vector<std::string> strings = guest;
    std::vector<char*> argv;
    for (auto& argument : strings)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    UniqueFd wait(ends[0]);
    HeldGuest started{-1, UniqueFd(ends[1])};
    const pid_t warden = ::getpid();
    started.pid = ::fork();
    if (started.pid != 0)
        return started;
    started.go.reset();
    ::sigprocmask(SIG_SETMASK, &guestMask, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char go = 0;
    if (::getppid() != warden || ::read(wait.get(), &go, 1) != 1)
        ::_exit(127);
    if (const auto shared = GuestMountNamespace::enter(memoryBytes))
        std::fprintf(stderr, "pelkovm-guest: %s\n", shared->c_str());
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "pelkovm-guest: the guest program '%s' cannot be run: %s.\n", argv[0],
                 std::strerror(errno));
    ::_exit(127);
}

// How often a warden ending its guest thaws its cage again.
constexpr std::chrono::milliseconds thawInterval{100};

// A guest killed meanwhile has closed its end: no SIGPIPE for the warden then.
void go(HeldGuest& guest) {
    [[maybe_unused]] const ssize_t sent = ::send(guest.go.get(), "g", 1, MSG_NOSIGNAL);
    guest.go.reset();
}

// Moves the guest into its cage. A guest half in it would be bounded where the host happened to
// let it, and ended with a cage its warden does not know: where the host refuses, it runs outside
// the cage, which is ended, and the log says so. False when it is not in the cage.
bool placeInCage(const GuestCage& cage, pid_t guest) {
    std::string refusal;
    if (cage.enter(guest, refusal))
        return true;
    const bool out = cage.leave(guest);
    cage.end(ProcessTree::Clock::now() + GuestWarden::endTime);
    if (out)
        std::fprintf(stderr,
                     "pelkovm-guest: the guest runs unbounded: the host refused to move it into its cage "
                     "(%s), so the cage was ended.\n",
                     refusal.c_str());
    else
        std::fprintf(stderr,
                     "pelkovm-guest: the guest cannot be started: the host refused to move it into its "
                     "cage (%s), and out of it again.\n",
                     refusal.c_str());
    return false;
}

// Ends everything below the warden and reaps it, until nothing is left or the time is up (what a
// hung file system holds then ends without the warden, SIGKILL already on its way).
void endWhatIsLeft(ProcessTree::Clock::time_point deadline) {
    const pid_t self = ::getpid();
    for (;;) {
        ProcessTree::endBelow(self, {}, deadline);
        pid_t reaped;
        while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (reaped < 0 || ProcessTree::Clock::now() >= deadline)
            return;
        // A zombie whose parent is still on its way out comes here in a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Ends the warden as the guest ended: by its signal (without a core of the warden), else with
// its exit status.
int endAsTheGuest(int status) {
    if (!WIFSIGNALED(status))
        return WEXITSTATUS(status);
    const int signal = WTERMSIG(status);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    return 128 + signal;
}

}  // namespace

std::vector<std::string> GuestWarden::arguments(const fs::path& program, const fs::path& runtimeFolder,
                                                bool reserved, const GuestBounds& bounds,
                                                const std::vector<std::string>& guest) {
    std::vector<std::string> arguments = {program.string(), "ward", "--runtime", runtimeFolder.string()};
    if (reserved)
        arguments.push_back("--reserved");
    if (bounds.cpus > 0)
        arguments.insert(arguments.end(), {"--cpus", std::to_string(bounds.cpus)});
    if (bounds.memoryBytes > 0)
        arguments.insert(arguments.end(), {"--memory", std::to_string(bounds.memoryBytes)});
    arguments.insert(arguments.end(), {"--tasks", std::to_string(bounds.tasks)});
    arguments.push_back("--");
    arguments.insert(arguments.end(), guest.begin(), guest.end());
    return arguments;
}

int GuestWarden::run(const std::vector<std::string>& arguments) {
    const auto command = parse(arguments);
    if (!command) {
        std::fprintf(
            stderr,
            "usage: pelkovm-guest ward --runtime DIR [--reserved] [--cpus N] [--memory BYTES] [--tasks N]\n"
            "                          -- PROGRAM ARGUMENTS...\n");
        return 2;
    }
    // What the warden holds past the reservation (the disks' locks) is not the guest's.
    ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t handled, guestMask;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &guestMask);
    const UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "pelkovm-guest: the guest cannot be kept: %s.\n", std::strerror(errno));
        return 1;
    }
    // Whoever started the warden set SIGKILL as its parent-death signal, which holds until this
    // line: from here on that end is met like a stop, ending the guest's programs first.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    std::optional<GuestCage> cage = GuestConfinement::make(command->bounds);
    if (cage)
        for (const std::string& unbounded : cage->unbounded())
            std::fprintf(stderr,
                         "pelkovm-guest: the guest runs without a bound on its %s: the host gives no "
                         "controller for it.\n",
                         unbounded.c_str());
    HeldGuest held = startGuest(command->guest, guestMask, command->bounds.memoryBytes);
    if (held.pid < 0) {
        std::fprintf(stderr, "pelkovm-guest: the guest cannot be started: %s.\n", std::strerror(errno));
        if (cage)
            cage->end(ProcessTree::Clock::now());
        return 1;
    }
    if (cage && !placeInCage(*cage, held.pid))
        cage.reset();
    go(held);
    const pid_t guest = held.pid;
    int status = 0;
    // Once the guest is being ended, its cage is thawed, all but the programs' leaf, until the guest
    // has gone: a program of the guest may have frozen the guest's leaf or the whole cage, or
    // freeze it anew, and a frozen process does not die of its SIGKILL.
    bool ending = false;
    for (bool ended = false; !ended;) {
        pollfd pending{signals.get(), POLLIN, 0};
        if (::poll(&pending, 1, ending ? int(thawInterval.count()) : -1) < 0)
            continue;
        signalfd_siginfo info{};
        while (::read(signals.get(), &info, sizeof(info)) == ssize_t(sizeof(info)))
            if (info.ssi_signo != SIGCHLD) {
                ::kill(guest, SIGKILL);  // Not yet reaped, so the number is still the guest's.
                ending = true;
            }
        if (ending && cage)
            cage->thawAllButPrograms();
        pid_t reaped;
        int reapedStatus = 0;
        while ((reaped = ::waitpid(-1, &reapedStatus, WNOHANG)) > 0)
            if (reaped == guest) {
                status = reapedStatus;
                ended = true;
            }
    }
    const auto deadline = ProcessTree::Clock::now() + endTime;
    if (cage)
        cage->end(deadline);
    endWhatIsLeft(deadline);
    if (command->reserved)
        RuntimeFolder::remove(command->runtime);
    return endAsTheGuest(status);
}

}  // namespace pelko::platform
