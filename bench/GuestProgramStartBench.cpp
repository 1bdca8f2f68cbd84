// Measures what a program's start costs a guest by the memory it holds: this process takes the
// guest's part, holding 50 MiB and then MiB (1024 by default) of its own, every page written, and
// starts ROUNDS programs (100 by default) one after another as the guest starts a command's
// (GuestPrograms and startProgram, which the guest's commands go through), each timed from the
// call to its exec. Figures: the median and 90th percentile at each size, the large over the small
// (goal: within 1.5×), beside posix_spawn and fork with exec of the same program from the same
// process (fork copies the page tables of all the guest holds). Every program echoes a word of its
// own, read back whole, and the held memory is checked to be as it was written once the programs
// are done (the child shares it until its exec). Lines "= key value" are the figures bench/run-all
// collects. Exits with 1 when a program's output or a held byte differs.
// Usage: GuestProgramStartBench [ROUNDS] [MiB]
#include "bench/ForwardBenchSupport.h"
#include "bench/HelperBenchSupport.h"
#include "peers/guest/GuestPrograms.h"
#include "peers/guest/ProgramStart.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace pelko::bench;
using pelko::platform::UniqueFd;

namespace {

constexpr const char* echo = "/bin/echo";

// Memory the guest holds: every page written with bytes of its own, so the kernel maps each.
class HeldMemory {
public:
    explicit HeldMemory(std::size_t mib) : m_bytes(mib << 20) {
        for (std::size_t i = 0; i < m_bytes.size(); i += 8)
            std::fill_n(m_bytes.begin() + std::ptrdiff_t(i), 8, byteAt(i));
    }
    bool unchanged() const {
        for (std::size_t i = 0; i < m_bytes.size(); i += 8)
            if (m_bytes[i] != byteAt(i) || m_bytes[i + 7] != byteAt(i))
                return false;
        return true;
    }

private:
    static char byteAt(std::size_t i) { return char((i >> 3) * 2654435761u >> 24); }

    std::vector<char> m_bytes;
};

struct Timings {
    std::vector<double> ms;
    bool outputsRight = true;

    double at(double share) {
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * share))];
    }
};

// Starts `rounds` echoes of a word of their own through `start` (which gives the pid, the child
// writing to `output`), each timed until `start` returns and then read back and waited for.
Timings timeStarts(int rounds, const std::function<pid_t(const std::vector<std::string>&, int output)>& start,
                   const std::function<void(pid_t)>& wait) {
    Timings timings;
    for (int i = 0; i < rounds; ++i) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        UniqueFd readEnd(ends[0]);
        UniqueFd writeEnd(ends[1]);
        const std::string word = "start-" + std::to_string(i);
        const auto started = Clock::now();
        const pid_t pid = start({echo, word}, writeEnd.get());
        timings.ms.push_back(seconds(Clock::now() - started) * 1000);
        writeEnd.reset();
        std::string output;
        pelko::platform::DescriptorIO::readToEnd(readEnd.get(), output);
        if (pid > 0)
            wait(pid);
        timings.outputsRight = timings.outputsRight && pid > 0 && output == word + "\n";
    }
    return timings;
}

pid_t throughTheGuest(const std::vector<std::string>& arguments, int output) {
    return pelko::guest::GuestPrograms::startWaitedFor([&](pid_t& child) {
        return pelko::guest::startProgram({arguments.front(), arguments, {}, "/", output, output}, child).pid;
    });
}

void waitThroughTheGuest(pid_t pid) {
    pelko::guest::GuestPrograms::waitFor(pid);
}

std::vector<char*> argvOf(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

pid_t bySpawn(const std::vector<std::string>& arguments, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = -1;
    const std::vector<char*> argv = argvOf(arguments);
    const int spawned = ::posix_spawn(&pid, echo, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// As the guest started its programs before: the exec's end told by a pipe the exec closes.
pid_t byFork(const std::vector<std::string>& arguments, int output) {
    const std::vector<char*> argv = argvOf(arguments);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output, STDOUT_FILENO);
        ::execve(echo, argv.data(), environ);
        ::_exit(127);
    }
    writeEnd.reset();
    char ignored;
    while (::read(readEnd.get(), &ignored, 1) < 0 && errno == EINTR) {
    }
    return pid;
}

void waitPlainly(pid_t pid) {
    ::waitpid(pid, nullptr, 0);
}

struct Row {
    double median;
    double p90;
};

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "GuestProgramStartBench [ROUNDS] [MiB]";
    const int rounds = int(countArgument(argc, argv, 1, 100, usage));
    const std::size_t large = std::size_t(countArgument(argc, argv, 2, 1024, usage));
    constexpr std::size_t small = 50;
    bool right = true;
    Row guest[2]{}, spawned[2]{}, forked[2]{};
    const std::size_t sizes[2] = {small, large};
    for (int size = 0; size < 2; ++size) {
        const HeldMemory held(sizes[size]);
        // One round first, so that neither size pays for the first exec of the program.
        timeStarts(1, throughTheGuest, waitThroughTheGuest);
        Timings timings = timeStarts(rounds, throughTheGuest, waitThroughTheGuest);
        Timings spawnTimings = timeStarts(rounds, bySpawn, waitPlainly);
        Timings forkTimings = timeStarts(rounds, byFork, waitPlainly);
        guest[size] = {timings.at(0.5), timings.at(0.9)};
        spawned[size] = {spawnTimings.at(0.5), spawnTimings.at(0.9)};
        forked[size] = {forkTimings.at(0.5), forkTimings.at(0.9)};
        if (!timings.outputsRight || !spawnTimings.outputsRight || !forkTimings.outputsRight) {
            std::printf("A program's output differed from the word it was given, holding %zu MiB.\n",
                        sizes[size]);
            right = false;
        }
        if (!held.unchanged()) {
            std::printf("The memory held while programs started changed (%zu MiB).\n", sizes[size]);
            right = false;
        }
        std::printf(
            "Holding %4zu MiB, %d starts: the guest's %.2f ms (p90 %.2f), posix_spawn %.2f ms (p90 %.2f), "
            "fork and exec %.2f ms (p90 %.2f)\n",
            sizes[size], rounds, guest[size].median, guest[size].p90, spawned[size].median, spawned[size].p90,
            forked[size].median, forked[size].p90);
    }
    const double over = guest[1].median / guest[0].median;
    std::printf(
        "A program's start holding %zu MiB / holding %zu MiB: %.2fx (goal: within 1.5x); fork and exec: "
        "%.2fx\n",
        large, small, over, forked[1].median / forked[0].median);
    figure("programStart.largeOverSmall", over);
    figure("programStart.small.ms", guest[0].median);
    figure("programStart.large.ms", guest[1].median);
    figure("programStart.spawn.large.ms", spawned[1].median);
    figure("programStart.fork.large.ms", forked[1].median);
    return right ? 0 : 1;
}
