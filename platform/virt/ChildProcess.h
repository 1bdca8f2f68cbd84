#pragma once
// A program started by this process and reaped by it: one long-lived supervisor thread starts
// every child (so that the child's parent-death signal is tied to a thread that never ends) and
// collects each exit through a pidfd, leaving other children of the process alone.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

class ChildProcess {
public:
    struct ExitStatus {
        // True when a signal ended the process; value is then the signal, else the exit code.
        bool signaled = false;
        int value = 0;

        bool operator==(const ExitStatus&) const = default;
    };
    // Runs on the supervisor thread once the child has been reaped (exitStatus() has the status
    // by then); must not block, nor let go of the child's last handle.
    using ExitHandler = std::function<void(ExitStatus)>;

    // The most descriptors a child is handed.
    static constexpr std::size_t mostHandedOver = 16;

    // Starts the program with the arguments (argv[0] is the program's path) in a session
    // of its own, with standard input from /dev/null, standard output and error inherited, no
    // other descriptor but those `handedOver`, as its descriptors 3, 4 and so on, and SIGKILL as
    // its parent-death signal: it never outlives this process. Throws VirtError (internalError)
    // when the program cannot be run.
    static std::shared_ptr<ChildProcess> start(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               ExitHandler onExit = {},
                                               const std::vector<int>& handedOver = {});

    // Kills the child (SIGKILL) if it still runs and waits until it has been reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Sends the signal unless the child has already been reaped (a pidfd keeps a recycled pid
    // from ever being hit). Returns whether it was sent.
    bool sendSignal(int signal);

    std::optional<ExitStatus> exitStatus() const;
    // Waits until the child has been reaped and its exit handler has returned, or the time is up.
    std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) const;
    // Sends SIGKILL and waits for the reaping.
    ExitStatus kill();

    // What the handle and the supervisor share until the child has been reaped.
    struct Reaping;

private:
    ChildProcess(pid_t pid, std::shared_ptr<Reaping> reaping) : m_pid(pid), m_reaping(std::move(reaping)) {}

    const pid_t m_pid;
    std::shared_ptr<Reaping> m_reaping;
};

}  // namespace pelko::platform
