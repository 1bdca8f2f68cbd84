// The keeper learns of the guest's end from its standard input: a socket whose only other end is
// the guest's, so it reads the end of the stream however the guest ended. Over it come the pidfds
// of the programs the guest entrusts to it.
#include "peers/guest/GuestKeeper.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestPrograms.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/GuestWarden.h"
#include "platform/virt/ProcessStat.h"
#include "platform/virt/RuntimeFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace pelko::guest {

using platform::UniqueFd;

namespace {

// The most pidfds one message carries (the kernel takes at most 253).
constexpr std::size_t pidfdsPerMessage = 250;

// The guest's end of the socket: open for the guest's whole life, never inherited by its commands.
UniqueFd& keeperSocket() {
    static UniqueFd* end = new UniqueFd;
    return *end;
}

bool hasEnded(const UniqueFd& pidfd) {
    pollfd ended{pidfd.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1;
}

// The process a pidfd holds, as this process numbers it: -1 once it has ended, 0 when the kernel
// does not say.
pid_t heldProcess(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("Pid:")) {
            const auto digits = line.find_first_not_of(" \t", 4);
            pid_t pid = 0;
            if (digits != std::string::npos)
                std::from_chars(line.data() + digits, line.data() + line.size(), pid);
            return pid;
        }
    return 0;
}

// Reads the guest's messages until its end; the pidfds they carried of processes not yet ended,
// one for each process: a program frozen by every save is handed over at each.
std::vector<UniqueFd> readUntilTheGuestEnds() {
    std::map<pid_t, UniqueFd> entrusted;
    // Keys for pidfds whose process the kernel does not name: each is kept.
    pid_t unnamed = 0;
    for (;;) {
        char byte;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * pidfdsPerMessage)];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = ::recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            std::vector<UniqueFd> held;
            for (auto& [pid, pidfd] : entrusted)
                held.push_back(std::move(pidfd));
            return held;
        }
        // What ended meanwhile is let go, so that a guest saved many times holds only its living.
        std::erase_if(entrusted, [](const auto& each) { return hasEnded(each.second); });
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
                UniqueFd pidfd(fd);
                // One already held for the same living process is the same process: its number
                // is not given out again before it has ended.
                if (const pid_t pid = heldProcess(fd); pid != -1)
                    entrusted.try_emplace(pid > 0 ? pid : --unnamed, std::move(pidfd));
            }
        }
    }
}

// Ends the entrusted, and waits for them to be gone for at most the session's time.
void endEntrusted(const std::vector<UniqueFd>& entrusted) {
    for (const UniqueFd& pidfd : entrusted)
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const UniqueFd& pidfd : entrusted) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd ended{pidfd.get(), POLLIN, 0};
        if (left > 0)
            ::poll(&ended, 1, int(left));
    }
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
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw GuestError::internal("The guest's keeper socket cannot be made.");
    UniqueFd readEnd(ends[0]);
    keeperSocket().reset(ends[1]);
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
    GuestPrograms::spare(pid);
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
    const std::vector<UniqueFd> entrusted = readUntilTheGuestEnds();
    // The guest's cage, should its warden have been killed: what is in it cannot get away, unlike
    // what the session's walk below has to catch. The keeper leaves it first; a warden still in
    // it ends it itself.
    if (const auto cage = platform::GuestCage::ofThisProcess())
        cage->end(std::chrono::steady_clock::now() + platform::GuestWarden::endTime);
    endEntrusted(entrusted);
    endSession(session);
    // Holding the reservation, the keeper knows no other machine has made this folder anew.
    if (reserved)
        platform::RuntimeFolder::remove(runtime);
    return 0;
}

void GuestKeeper::entrust(const std::vector<int>& pidfds) {
    if (!keeperSocket())
        return;
    for (std::size_t first = 0; first < pidfds.size(); first += pidfdsPerMessage) {
        const std::size_t count = std::min(pidfdsPerMessage, pidfds.size() - first);
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * pidfdsPerMessage)] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* part = CMSG_FIRSTHDR(&message);
        part->cmsg_level = SOL_SOCKET;
        part->cmsg_type = SCM_RIGHTS;
        part->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(part), pidfds.data() + first, sizeof(int) * count);
        while (::sendmsg(keeperSocket().get(), &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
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
