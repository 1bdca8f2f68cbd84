// The keeper learns of the guest's end from its standard input: a pipe whose only writer is the
// guest, so it reads the end of the file however the guest ended.
#include "peers/guest/GuestKeeper.h"

#include "peers/guest/GuestError.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/ProcessStat.h"
#include "platform/virt/RuntimeFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace pelko::guest {

using platform::UniqueFd;

namespace {

// The guest's end of the pipe: open for the guest's whole life, never inherited by its commands.
UniqueFd& keeperPipe() {
    static UniqueFd* pipe = new UniqueFd;
    return *pipe;
}

bool isZombie(pid_t pid) {
    const auto stat = platform::readProcessStat("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

// Through a pidfd, checked after opening it, so that a pid reused meanwhile is never hit.
bool killIfInSession(pid_t pid, pid_t session) {
    if (::getsid(pid) != session || isZombie(pid))
        return false;
    const UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd || ::getsid(pid) != session)
        return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace

void GuestKeeper::start(const fs::path& runtime, std::optional<int> reservation) {
    // A guest started in someone else's process group (from a shell's job) cannot lead a session:
    // ending "its" session would end the shell's. It then runs without a keeper.
    if (::getsid(0) != ::getpid() && ::setsid() < 0) {
        if (reservation)
            ::close(*reservation);
        return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw GuestError::internal("The guest's keeper pipe cannot be made.");
    UniqueFd readEnd(ends[0]);
    keeperPipe().reset(ends[1]);
    if (reservation)
        ::fcntl(*reservation, F_SETFD, FD_CLOEXEC);

    std::vector<std::string> arguments = {"pelkovm-guest",  "keep",      "--runtime",
                                          runtime.string(), "--session", std::to_string(::getpid())};
    if (reservation)
        arguments.push_back("--reserved");
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    if (reservation)
        posix_spawn_file_actions_adddup2(&actions, *reservation, 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The keeper holds the reservation from now on; the guest's commands must not.
    if (reservation)
        ::close(*reservation);
    if (spawned != 0)
        throw GuestError::internal(
            "The guest's keeper cannot be started: " + std::string(std::strerror(spawned)) + ".");
}

int GuestKeeper::run(const std::vector<std::string>& arguments) {
    fs::path runtime;
    pid_t session = 0;
    bool reserved = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--runtime" && i + 1 < arguments.size()) {
            runtime = arguments[++i];
        } else if (arguments[i] == "--session" && i + 1 < arguments.size()) {
            const std::string& text = arguments[++i];
            std::from_chars(text.data(), text.data() + text.size(), session);
        } else if (arguments[i] == "--reserved") {
            reserved = true;
        } else {
            return 2;
        }
    }
    // Only a keeper inside the session it is to end may end it.
    if (session <= 0 || ::getsid(0) != session || runtime.empty())
        return 2;
    char byte;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    endSession(session);
    // Holding the reservation, the keeper knows no other machine has made this folder anew.
    if (reserved)
        platform::RuntimeFolder::remove(runtime);
    return 0;
}

void GuestKeeper::endSession(pid_t session) {
    const pid_t self = ::getpid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool found = false;
        std::error_code error;
        for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            pid_t pid = 0;
            const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || pid == self)
                continue;
            found = killIfInSession(pid, session) || found;
        }
        if (!found || std::chrono::steady_clock::now() >= deadline)
            return;
        // The killed go away in a moment; whatever forked meanwhile is caught by the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace pelko::guest
