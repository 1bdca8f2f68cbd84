// Measures what a VM's bounds hold on the real host: guests started as a machine starts them,
// below their warden in a cage bounded by the VM's CPUs and memory (as root on cgroup v1, or in a
// delegated cgroup v2 subtree; elsewhere it says so and the figures show an unbounded guest).
// Figures: the cores six busy programs of a VM of 2 CPUs take together over SECONDS (5 by
// default; goal: at most 2.2), and of a VM of 1 CPU (at most 1.1), beside the same six run on the
// host; a second VM's start beside a VM whose guest runs a fork loop against its start beside an
// idle one (goal: within 2x); and, after 20 s of that fork loop, the same guest's answer to a
// request (the bytes of a file it wrote before the loop must be in its folder), a command it runs
// among the loop's programs, and the time the host takes to start 20 programs meanwhile (goal:
// within 2 s) beside the same 20 on a quiet host; not where the host gives no cage, which would
// leave the fork loop unbounded. Lines "= key value" are the figures bench/run-all collects. Exits
// with 1 when a guest does not answer or a byte comes back changed.
// Usage: GuestBoundsBench [SECONDS]
#include "bench/HelperBenchSupport.h"
#include "bench/SpawnProgram.h"
#include "platform/files/DescriptorIO.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/GuestWarden.h"
#include "platform/virt/RuntimeFolder.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelko::bench;
namespace fs = std::filesystem;
using pelko::platform::GuestBounds;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A guest below its warden, as a machine runs it, serving a folder of the bench's.
class CagedGuest {
public:
    CagedGuest(const fs::path& root, const GuestBounds& bounds)
        : m_folder(pelko::platform::RuntimeFolder::claim()) {
        const fs::path program = pelko::platform::GuestLaunch::program();
        fs::create_directories(root);
        const std::vector<std::string> guest = {
            program.string(),    "run",    "--runtime",   m_folder->path().string(), "--address",
            m_folder->address(), "--root", root.string(), "--fingerprint",           "00",
            "--reservation",     "3"};
        const auto started = Clock::now();
        m_warden = spawnProgram(
            pelko::platform::GuestWarden::arguments(program, m_folder->path(), true, bounds, guest),
            m_folder->reservation());
        while (!pelko::platform::guestSocketAccepts(m_folder->path() / "control.sock")) {
            if (secondsSince(started) > 120)
                throw std::runtime_error("a guest did not come up in two minutes");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_startSeconds = secondsSince(started);
    }
    ~CagedGuest() {
        ::kill(m_warden, SIGTERM);
        ::waitpid(m_warden, nullptr, 0);
    }
    CagedGuest(const CagedGuest&) = delete;
    CagedGuest& operator=(const CagedGuest&) = delete;

    double startSeconds() const { return m_startSeconds; }
    pid_t warden() const { return m_warden; }

    // Runs the shell command in the guest; its standard output, or nothing when it failed.
    std::optional<std::string> exec(const std::string& command) const {
        const int fd = connectToSocket(m_folder->path() / "vsock-5000.sock");
        if (fd < 0)
            return std::nullopt;
        const std::string body = nlohmann::json{{"command", command}, {"timeoutSeconds", 60}}.dump();
        const std::string request =
            "POST /api/v1/exec HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string reply;
        const bool answered = writeAll(fd, request.data(), request.size()) &&
                              pelko::platform::DescriptorIO::readToEnd(fd, reply) == 0;
        ::close(fd);
        const auto start = reply.find("\r\n\r\n");
        if (!answered || !reply.starts_with("HTTP/1.1 200") || start == std::string::npos)
            return std::nullopt;
        const auto json = nlohmann::json::parse(reply.substr(start + 4), nullptr, false);
        if (!json.is_object() || !json.contains("stdout") || json.value("exitCode", -1) != 0)
            return std::nullopt;
        return json["stdout"].get<std::string>();
    }

    // Whether the guest itself answers a request (its log: no program of its own needed).
    bool answers() const {
        const int fd = connectToSocket(m_folder->path() / "vsock-5000.sock");
        if (fd < 0)
            return false;
        const std::string request = "GET /api/v1/logs HTTP/1.1\r\n\r\n";
        std::string reply;
        const bool answered = writeAll(fd, request.data(), request.size()) &&
                              pelko::platform::DescriptorIO::readToEnd(fd, reply) == 0;
        ::close(fd);
        return answered && reply.starts_with("HTTP/1.1 200");
    }

    // CPU seconds of the warden and everything below it.
    double cpu() const {
        double total = 0;
        for (const pid_t pid : processTree(m_warden))
            total += std::max(0.0, cpuSeconds(pid));
        return total;
    }

private:
    std::unique_ptr<pelko::platform::RuntimeFolder> m_folder;
    pid_t m_warden = -1;
    double m_startSeconds = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Starts `count` programs on the host one after another, each waited for; the seconds it took.
double hostStarts(int count) {
    const auto started = Clock::now();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = spawnProgram({"/bin/true"});
        ::waitpid(pid, nullptr, 0);
    }
    return secondsSince(started);
}

constexpr const char* busyLoop = "while :; do :; done";
// Forks as fast as the host lets it, each shell forking two more: what a fork loop in a guest
// does, held only by the guest's bounds.
constexpr const char* forkLoop = "b() { b | b & }; b";

}  // namespace

int main(int argc, char** argv) {
    const double seconds = double(countArgument(argc, argv, 1, 5, "GuestBoundsBench [SECONDS]"));
    const fs::path folder = prepareGuestBench("guest-bounds");
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    int failures = 0;
    bool caged = false;
    if (const auto probe =
            pelko::platform::GuestCage::make(GuestBounds{.cpus = 1, .memoryBytes = 1ull << 30})) {
        for (const std::string& left : probe->unbounded())
            std::printf("The host gives no controller for the guest's %s: they are not bounded here.\n",
                        left.c_str());
        probe->end(Clock::now() + std::chrono::seconds(10));
        caged = true;
    } else {
        std::printf("This host lets no process make a cage: the guests run unbounded.\n");
    }
    const GuestBounds twoCPUs{.cpus = 2, .memoryBytes = 2048ull << 20};

    // Six busy programs in a VM of 2 CPUs, beside the same six on the host.
    {
        std::vector<pid_t> busy;
        for (int i = 0; i < 6; ++i)
            busy.push_back(spawnProgram({"/bin/sh", "-c", busyLoop}));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto cpuOf = [&] {
            double total = 0;
            for (const pid_t pid : busy)
                total += cpuSeconds(pid);
            return total;
        };
        const double before = cpuOf();
        const auto started = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double hostCores = (cpuOf() - before) / secondsSince(started);
        for (const pid_t pid : busy) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }

        // The cores six busy programs take in a VM of that many CPUs; 0 when one did not start.
        const auto busyIn = [&](int cpus) {
            CagedGuest guest(folder / ("busy-" + std::to_string(cpus)),
                             GuestBounds{.cpus = cpus, .memoryBytes = 2048ull << 20});
            for (int i = 0; i < 6; ++i)
                if (!guest.exec(std::string("(") + busyLoop + ") >/dev/null 2>&1 &"))
                    return 0.0;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double before = guest.cpu();
            const auto started = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            return (guest.cpu() - before) / secondsSince(started);
        };
        const double twoCores = busyIn(2);
        const double oneCore = busyIn(1);
        if (twoCores == 0 || oneCore == 0) {
            std::printf("A busy program could not be started in the guest.\n");
            return 1;
        }
        std::printf(
            "Six busy programs over %.0f s: %.2f cores in a VM of 2 CPUs, %.2f in one of 1 CPU, %.2f on the "
            "host\n",
            seconds, twoCores, oneCore, hostCores);
        std::printf(
            "= bounds.sixBusy.2cpus.cores %.2f\n= bounds.sixBusy.1cpu.cores %.2f\n= "
            "bounds.sixBusy.host.cores %.2f\n",
            twoCores, oneCore, hostCores);
    }

    // A second VM's start beside an idle VM, then beside one whose guest runs a fork loop; that
    // guest's answer after 20 s of it, and the host's program starts meanwhile. Not without a
    // cage: nothing would hold the loop.
    if (!caged) {
        std::printf("Left out the fork loop: nothing on this host would hold it.\n");
    } else {
        const double quietStarts = hostStarts(20);
        CagedGuest looping(folder / "looping", twoCPUs);
        const std::string written = "written before the fork loop " + std::to_string(::getpid()) + "\n";
        if (!looping.exec("printf '%s' '" + written + "' > before-the-loop")) {
            std::printf("The guest did not write its file.\n");
            return 1;
        }
        std::vector<double> besideIdle;
        for (int i = 0; i < 3; ++i)
            besideIdle.push_back(CagedGuest(folder / "second", twoCPUs).startSeconds());
        if (!looping.exec(std::string("(") + forkLoop + ") >/dev/null 2>&1 &")) {
            std::printf("The fork loop could not be started in the guest.\n");
            return 1;
        }
        const auto loopStarted = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::vector<double> besideLoop;
        for (int i = 0; i < 3; ++i)
            besideLoop.push_back(CagedGuest(folder / "second", twoCPUs).startSeconds());
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::max(0.0, 20 - secondsSince(loopStarted))));
        const double loopStarts = hostStarts(20);
        auto asked = Clock::now();
        const bool answered = looping.answers();
        const double answerSeconds = secondsSince(asked);
        // A command is a program among the loop's, which share the programs' CPU with it.
        asked = Clock::now();
        const bool commandRan = looping.exec("echo alive") == "alive\n";
        const double commandSeconds = secondsSince(asked);
        // The guest's home is somewhere in its folder.
        std::string kept;
        for (const auto& entry : fs::recursive_directory_iterator(folder / "looping"))
            if (entry.path().filename() == "before-the-loop")
                std::getline(std::ifstream(entry.path()), kept, '\0');
        if (!answered || kept != written) {
            std::printf("After 20 s of the fork loop the guest %s.\n",
                        answered ? "had its file changed" : "did not answer");
            ++failures;
        }
        const double idle = median(besideIdle);
        const double loop = median(besideLoop);
        std::printf("A second VM's start: %.0f ms beside an idle VM, %.0f ms beside a fork loop (%.2fx)\n",
                    idle * 1000, loop * 1000, loop / idle);
        std::printf(
            "After 20 s of the fork loop: the guest answered in %.0f ms, a command %s in %.0f ms among the "
            "loop's programs; 20 host program starts took %.0f ms (%.0f ms on a quiet host)\n",
            answerSeconds * 1000, commandRan ? "ran" : "failed", commandSeconds * 1000, loopStarts * 1000,
            quietStarts * 1000);
        std::printf("= bounds.start.besideIdle.ms %.0f\n= bounds.start.besideForkLoop.ms %.0f\n", idle * 1000,
                    loop * 1000);
        std::printf("= bounds.start.forkLoopOverIdle %.2f\n", loop / idle);
        std::printf("= bounds.forkLoop.answer.ms %.0f\n= bounds.forkLoop.command.ms %.0f\n",
                    answerSeconds * 1000, commandSeconds * 1000);
        std::printf("= bounds.forkLoop.hostStarts20.ms %.0f\n= bounds.quiet.hostStarts20.ms %.0f\n",
                    loopStarts * 1000, quietStarts * 1000);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return failures == 0 ? 0 : 1;
}
