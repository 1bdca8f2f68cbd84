// Measures how long a SIGTERM takes to end a real PelkoVMHelper and its guest while the session
// bus does not answer: a private dbus-daemon, stopped (SIGSTOP) once the VM runs, or before the
// helper starts. Lines "= key value" are the figures bench/run-all collects.
// Usage: SilentBusEndBench [running|start]
#include "bench/HelperBenchSupport.h"

#include <signal.h>
#include <stdio.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelko::bench;

namespace {

// A dbus-daemon of the benchmark's own, continued and ended when this goes away.
class PrivateBus {
public:
    PrivateBus() {
        FILE* started =
            ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
        if (!started)
            throw std::runtime_error("dbus-daemon did not start");
        char address[512] = {};
        if (!std::fgets(address, sizeof address, started) || std::fscanf(started, "%d", &m_pid) != 1) {
            ::pclose(started);
            throw std::runtime_error("dbus-daemon printed no address");
        }
        ::pclose(started);
        std::string text = address;
        text.erase(text.find_last_not_of('\n') + 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    }
    ~PrivateBus() {
        ::kill(m_pid, SIGCONT);
        ::kill(m_pid, SIGTERM);
    }
    void stop() const { ::kill(m_pid, SIGSTOP); }

private:
    pid_t m_pid = 0;
};

// Ended, or a zombie whose parent has not yet heard of it.
bool gone(pid_t pid) {
    return commandLine(pid).empty();
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) try {
    const std::string when = argc > 1 ? argv[1] : "running";
    if (when != "running" && when != "start")
        throw std::runtime_error("usage: SilentBusEndBench [running|start]");
    prepareGuestBench("pelko-silent-bus");
    HelperHome home;
    const auto bundle = home.makeInstalledVM("Work");
    PrivateBus bus;
    if (when == "start")
        bus.stop();
    HelperRun helper(home, {"--vm-bundle", bundle.string()});
    if (!helper.waitForLine(
            [](const std::string& line) { return line.find("is now running") != std::string::npos; },
            std::chrono::seconds(60)))
        throw std::runtime_error("the VM never ran:\n" + helper.tail());
    const std::vector<pid_t> tree = processTree(helper.pid());
    bus.stop();
    const auto signalled = Clock::now();
    ::kill(helper.pid(), SIGTERM);
    double helperGone = -1;
    double guestGone = -1;
    while (secondsSince(signalled) < 60 && (helperGone < 0 || guestGone < 0)) {
        if (helperGone < 0 && gone(helper.pid()))
            helperGone = secondsSince(signalled);
        bool guestLeft = false;
        for (const pid_t pid : tree)
            if (pid != helper.pid() && !gone(pid))
                guestLeft = true;
        if (guestGone < 0 && !guestLeft)
            guestGone = secondsSince(signalled);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("bus stopped %s; SIGTERM to the helper's end and to its guest's end (s)\n",
                when == "start" ? "before the start" : "while the VM runs");
    std::printf("= helper_gone_s %.2f\n= guest_gone_s %.2f\n", helperGone, guestGone);
    return helperGone < 0 || guestGone < 0 ? 1 : 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "SilentBusEndBench: %s\n", error.what());
    return 1;
}
