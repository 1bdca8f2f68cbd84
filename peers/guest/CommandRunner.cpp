// Child processes of the guest's command execution, each in its own process group so that a time
// limit takes the whole command with it; what it leaves running in the background (a server it
// started) lives "in the guest" until the guest ends it.
#include "peers/guest/CommandRunner.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestPrograms.h"
#include "peers/guest/ProgramStart.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace pelko::guest {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

Pipe makePipe(const char* what) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw GuestError::internal(std::string("The command's ") + what + " pipe cannot be made.");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

kit::ExecResponse CommandRunner::run(const std::string& command, const std::vector<std::string>& arguments,
                                     std::optional<long long> timeoutSeconds,
                                     const std::filesystem::path& workingFolder) {
    if (command.empty())
        throw GuestError("The command is empty.");
    if (command.find('\0') != std::string::npos)
        throw GuestError("The command holds a NUL character.");
    // An argument goes to the program as a C string, which a NUL would silently cut short.
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (arguments[i].find('\0') != std::string::npos)
            throw GuestError("Argument " + std::to_string(i + 1) + " of the command holds a NUL character.");
    const long long limit =
        std::clamp<long long>(timeoutSeconds.value_or(defaultTimeoutSeconds), 1, maxTimeoutSeconds);

    // With arguments, "$@" hands them to the program untouched by the shell.
    std::vector<std::string> argv = {"/bin/sh", "-c", arguments.empty() ? command : "exec \"$0\" \"$@\""};
    if (!arguments.empty()) {
        argv.push_back(command);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
    }
    Pipe out = makePipe("output");
    Pipe err = makePipe("error");
    // The guest's home is the command's home too, so "~" means what it means in the guest.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("HOME=") && !std::string_view(*entry).starts_with("PWD="))
            environment.emplace_back(*entry);
    environment.push_back("HOME=" + workingFolder.string());
    environment.push_back("PWD=" + workingFolder.string());
    const ProgramStart start{"/bin/sh",     std::move(argv),    std::move(environment),
                             workingFolder, out.writeEnd.get(), err.writeEnd.get()};

    StartedProgram started;
    GuestPrograms::startWaitedFor([&](pid_t& child) {
        started = startProgram(start, child);
        return started.pid;
    });
    const pid_t pid = started.pid;
    // The write ends stay with the command alone, so its streams end when it and what it started close them.
    out.writeEnd.reset();
    err.writeEnd.reset();
    if (started.outsideBounds)
        throw GuestError::internal(
            "The command was not started: it could not be put within the VM's bounds on CPUs, memory and "
            "tasks (" +
            std::string(std::strerror(started.error)) + ").");
    if (pid < 0)
        throw GuestError::internal(
            "The command could not be started: " + std::string(std::strerror(started.error)) + ".");

    kit::ExecResponse response;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    bool timedOut = false;
    // poll, not a plain read to the end: the time limit must hold while the streams stay open.
    pollfd streams[2] = {{out.readEnd.get(), POLLIN, 0}, {err.readEnd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&response.stdout, &response.stderr};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        const int ready = ::poll(streams, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || !(streams[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t count = DescriptorIO::readSome(streams[i].fd, buffer, sizeof(buffer));
            if (count <= 0) {
                streams[i].fd = -1;
                --open;
                continue;
            }
            if (sinks[i]->size() < maxOutputBytes)
                sinks[i]->append(buffer, std::min<std::size_t>(static_cast<std::size_t>(count),
                                                               maxOutputBytes - sinks[i]->size()));
        }
    }
    if (timedOut)
        ::kill(-pid, SIGKILL);
    out.readEnd.reset();
    err.readEnd.reset();
    const int status = GuestPrograms::waitFor(pid);
    if (timedOut) {
        response.exitCode = timedOutExitCode;
        response.stderr +=
            "The command did not finish within " + std::to_string(limit) + " seconds and was ended.\n";
    } else if (WIFEXITED(status)) {
        response.exitCode = WEXITSTATUS(status);
    } else {
        response.exitCode = 128 + WTERMSIG(status);
    }
    return response;
}

}  // namespace pelko::guest
