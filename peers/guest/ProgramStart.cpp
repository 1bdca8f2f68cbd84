// Between the fork and the exec the child of a threaded process may make system calls only: all
// it needs is made beforehand, every signal is blocked across the fork so that no handler runs in
// it, and what failed comes back to the parent on a pipe that the exec closes.
#include "peers/guest/ProgramStart.h"

#include "peers/guest/GuestPrograms.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <signal.h>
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

[[noreturn]] void failInChild(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof(error));
    ::_exit(127);
}

}  // namespace

pid_t startProgram(const ProgramStart& start) {
    std::vector<std::string> arguments = start.arguments;
    std::vector<std::string> environment = start.environment;
    const std::vector<char*> argv = pointersTo(arguments);
    const std::vector<char*> envp = pointersTo(environment);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    platform::UniqueFd reportRead(ends[0]);
    platform::UniqueFd reportWrite(ends[1]);

    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        GuestPrograms::enterAsProgram();
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(start.output, STDOUT_FILENO) < 0 ||
            ::dup2(start.error, STDERR_FILENO) < 0 || ::chdir(start.workingFolder.c_str()) != 0 ||
            ::setpgid(0, 0) != 0)
            failInChild(reportWrite.get());
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(start.program.c_str(), argv.data(), envp.data());
        failInChild(reportWrite.get());
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        errno = forkError;
        return -1;
    }
    reportWrite.reset();
    int childError = 0;
    ssize_t got;
    while ((got = ::read(reportRead.get(), &childError, sizeof(childError))) < 0 && errno == EINTR) {
    }
    if (got != ssize_t(sizeof(childError)))
        return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = childError;
    return -1;
}

}  // namespace pelko::guest
