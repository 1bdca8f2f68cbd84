// Measures how fast the guest starts programs while others of its programs leave orphans that end:
// this process takes the guest's part (GuestPrograms::adopt, so every orphan comes to it and is
// reaped by it), and THREADS threads each start STARTS programs `sh -c "exit N"` through the
// guest's own start (GuestPrograms and startProgram, as a command goes), each waited for and its
// exit code checked. Three stages: with nothing else running; beside LOOPS programs that each start
// a short program in the background of a subshell and wait for it, about 150 times a second (the
// anchor); beside LOOPS programs that do the same without the wait, so each short program is
// orphaned and ends below the guest. Figures: starts a second in each stage, each loop's rate and
// the CPU used meanwhile, and the anchor over the orphans' stage (goal: within 1.2×). A stage stops
// starting at LIMIT seconds and says how far it got. Lines "= key value" are the figures
// bench/run-all collects. Exits with 1 when a program's exit code differs from its own.
// Usage: GuestProgramsBesideOrphansBench [THREADS] [STARTS] [LOOPS] [LIMIT]
#include "bench/ForwardBenchSupport.h"
#include "bench/HelperBenchSupport.h"
#include "peers/guest/GuestPrograms.h"
#include "peers/guest/ProgramStart.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace pelko::bench;
using pelko::guest::GuestPrograms;
using pelko::platform::UniqueFd;

namespace {

struct StartedLoop {
    pid_t pid = -1;
    UniqueFd output;
};

// One of the guest's programs, its output to `output` (its input /dev/null); -1 when it did not start.
pid_t startInTheGuest(const std::vector<std::string>& arguments, int output) {
    return GuestPrograms::startWaitedFor([&](pid_t& child) {
        return pelko::guest::startProgram({arguments.front(), arguments, {}, "/", output, output}, child).pid;
    });
}

// A loop that starts /bin/true in the background of a subshell, then pauses 5 ms; with `orphans`
// the subshell leaves it behind, else it waits for it: the same processes, the same work. On
// SIGTERM it prints how many rounds it made.
StartedLoop startLoop(bool orphans) {
    const std::string round =
        orphans ? "(/bin/true >/dev/null 2>&1 &)" : "(/bin/true >/dev/null 2>&1 & wait)";
    const std::string script = "trap 'echo $i; exit' TERM; i=0; while :; do " + round +
                               "; i=$((i+1)); sleep 0.005 >/dev/null 2>&1; done";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    StartedLoop loop{-1, UniqueFd(ends[0])};
    const UniqueFd writeEnd(ends[1]);
    loop.pid = startInTheGuest({"/bin/sh", "-c", script}, writeEnd.get());
    if (loop.pid <= 0)
        throw std::runtime_error("the loop did not start");
    return loop;
}

// Ends the loop and gives the rounds it made.
long long endLoop(StartedLoop& loop) {
    ::kill(loop.pid, SIGTERM);
    std::string told;
    pelko::platform::DescriptorIO::readToEnd(loop.output.get(), told);
    // What it started last, in its process group.
    ::kill(-loop.pid, SIGKILL);
    GuestPrograms::waitFor(loop.pid);
    try {
        return std::stoll(told);
    } catch (const std::exception&) {
        return 0;
    }
}

double childrensCpuSeconds() {
    rusage used{};
    ::getrusage(RUSAGE_CHILDREN, &used);
    return double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

struct Stage {
    const char* name;
    int loops;
    bool orphans;
};

struct Outcome {
    long long started = 0;
    long long wrong = 0;
    double seconds = 0;
    bool finished = true;
    double loopRoundsPerSecond = 0;
    double cpuPerSecond = 0;

    double startsPerSecond() const { return double(started) / seconds; }
};

// Each thread starts `starts` programs, one after another, until `limit`; every exit code is its own.
Outcome runStage(const Stage& stage, int threads, int starts, int limit) {
    const UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const double cpuBefore = childrensCpuSeconds();
    std::vector<StartedLoop> loops;
    for (int i = 0; i < stage.loops; ++i)
        loops.push_back(startLoop(stage.orphans));
    // The loops under way before the starts are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto loopsFrom = Clock::now();
    std::atomic<long long> started = 0;
    std::atomic<long long> wrong = 0;
    std::atomic<bool> cut = false;
    const auto from = Clock::now();
    const auto deadline = from + std::chrono::seconds(limit);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int i = 0; i < starts; ++i) {
                if (Clock::now() > deadline) {
                    cut = true;
                    return;
                }
                const int code = (t * starts + i) % 250 + 1;
                const pid_t pid =
                    startInTheGuest({"/bin/sh", "-c", "exit " + std::to_string(code)}, devNull.get());
                const int status = pid > 0 ? GuestPrograms::waitFor(pid) : -1;
                ++started;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != code)
                    ++wrong;
            }
        });
    for (std::thread& thread : running)
        thread.join();
    Outcome outcome;
    outcome.seconds = seconds(Clock::now() - from);
    outcome.started = started;
    outcome.wrong = wrong;
    outcome.finished = !cut;
    long long rounds = 0;
    for (StartedLoop& loop : loops)
        rounds += endLoop(loop);
    const double loopSeconds = seconds(Clock::now() - loopsFrom);
    if (stage.loops > 0)
        outcome.loopRoundsPerSecond = double(rounds) / double(stage.loops) / loopSeconds;
    // The orphans that ended last reaped, so that their CPU counts too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    outcome.cpuPerSecond = (childrensCpuSeconds() - cpuBefore) / loopSeconds;
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "GuestProgramsBesideOrphansBench [THREADS] [STARTS] [LOOPS] [LIMIT]";
    const int threads = int(countArgument(argc, argv, 1, 6, usage));
    const int starts = int(countArgument(argc, argv, 2, 150, usage));
    const int loopCount = int(countArgument(argc, argv, 3, 3, usage));
    const int limit = int(countArgument(argc, argv, 4, 60, usage));
    GuestPrograms::adopt();
    const Stage stages[3] = {{"alone", 0, false},
                             {"beside loops that leave none", loopCount, false},
                             {"beside loops that leave orphans", loopCount, true}};
    Outcome outcomes[3];
    bool right = true;
    for (int i = 0; i < 3; ++i) {
        const Outcome& outcome = outcomes[i] = runStage(stages[i], threads, starts, limit);
        std::printf("%-32s %lld of %d starts in %.2f s: %.1f starts/s", stages[i].name, outcome.started,
                    threads * starts, outcome.seconds, outcome.startsPerSecond());
        if (stages[i].loops > 0)
            std::printf("; %d loops of %.0f rounds/s each", stages[i].loops, outcome.loopRoundsPerSecond);
        std::printf("; children's CPU %.2f s/s%s\n", outcome.cpuPerSecond,
                    outcome.finished ? "" : " (stopped at the time limit)");
        if (outcome.wrong > 0) {
            std::printf("  %lld programs ended with an exit code not their own.\n", outcome.wrong);
            right = false;
        }
    }
    const double over = outcomes[1].startsPerSecond() / outcomes[2].startsPerSecond();
    std::printf(
        "Starts beside loops that leave none / beside loops that leave orphans: %.2fx (goal: within 1.2x)\n",
        over);
    figure("orphans.noneOverOrphans", over);
    figure("orphans.none.startsPerS", outcomes[1].startsPerSecond());
    figure("orphans.orphans.startsPerS", outcomes[2].startsPerSecond());
    figure("orphans.alone.startsPerS", outcomes[0].startsPerSecond());
    GuestPrograms::endAll();
    return right ? 0 : 1;
}
