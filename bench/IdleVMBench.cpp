// Measures what an idle running VM costs: a real PelkoVMHelper (offscreen) running a simulated VM
// that nobody uses, its CPU (the helper, the guest and the guest's keeper, as a share of one core)
// over a quiet spell, and again with 1,000 listeners of the host's own open, and the guest's
// resident memory when it has settled after its start and again after a busy spell (screenshots,
// commands, clipboard, keys and pointer, listeners) and a rest. Lines "= key value" are the
// figures bench/run-all collects. Exits with 1 when a request of the busy spell fails or a
// command's output comes back changed.
// Usage: IdleVMBench [SECONDS of each quiet spell] [busy REQUESTS]
#include "bench/HelperBenchSupport.h"
#include "platform/files/UniqueFd.h"

#include <signal.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelko::bench;

namespace {

// One HTTP request on the automation socket; returns its status (0 when no answer came), and its
// whole reply in `reply` when given.
int request(const std::filesystem::path& socket, const std::string& method, const std::string& path,
            const std::string& body = {}, std::string* reply = nullptr) {
    const int fd = connectToSocket(socket);
    if (fd < 0)
        return 0;
    const std::string text = method + " " + path +
                             " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer;
    if (!writeAll(fd, text.data(), text.size()) || pelko::platform::DescriptorIO::readToEnd(fd, answer) != 0)
        answer.clear();
    ::close(fd);
    if (reply)
        *reply = answer;
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

struct Usage {
    double helper = 0;
    double guest = 0;
    double others = 0;  // the guest's keeper and anything else the helper started
    double total() const { return helper + guest + others; }
};

// CPU seconds so far of the helper, its guest and the rest of its process tree.
Usage usage(HelperRun& helper, pid_t guest) {
    Usage used;
    for (const pid_t pid : processTree(helper.pid())) {
        const double seconds = cpuSeconds(pid);
        if (seconds < 0)
            continue;
        (pid == helper.pid() ? used.helper : pid == guest ? used.guest : used.others) += seconds;
    }
    return used;
}

// Share of one core, in percent, over a quiet spell.
Usage quietSpell(HelperRun& helper, pid_t guest, int seconds) {
    const Usage before = usage(helper, guest);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage after = usage(helper, guest);
    const double wall = pelko::bench::seconds(Clock::now() - started);
    return {100 * (after.helper - before.helper) / wall, 100 * (after.guest - before.guest) / wall,
            100 * (after.others - before.others) / wall};
}

double residentMiB(pid_t pid) {
    return double(statusField(pid, "VmRSS")) / 1024;
}

// What a user does with a running VM for a while, through the automation socket and the guest's
// own programs.
void busySpell(const std::filesystem::path& socket, const HelperGuest& guest, int requests) {
    int failed = 0;
    const char* apps[] = {"Finder", "TextEdit", "Terminal", "Notes"};
    for (int i = 0; i < requests; ++i) {
        const auto ok = [&](int status) { failed += status != 200; };
        ok(request(socket, "GET", i % 2 ? "/vm/screenshot" : "/vm/screenshot?scale=0.5"));
        std::string echoed;
        ok(request(socket, "POST", "/api/v1/exec",
                   R"({"command":"echo","args":["busy )" + std::to_string(i) + "\"]}", &echoed));
        if (echoed.find("busy " + std::to_string(i) + "\\n") == std::string::npos)
            throw std::runtime_error("a command's output came back changed:\n" + echoed);
        ok(request(socket, "POST", "/api/v1/clipboard", R"({"text":"clip )" + std::to_string(i) + "\"}"));
        ok(request(socket, "GET", "/api/v1/apps/frontmost"));
        guest.control({{"op", "frontApp"}, {"name", apps[i % 4]}});
        guest.control({{"op", "pointer"}, {"action", "move"}, {"x", 10 + i % 500}, {"y", 10 + i % 300}});
        guest.control({{"op", "key"}, {"key", "a"}, {"text", "a"}, {"modifiers", nlohmann::json::array()}});
        const int port = guest.control({{"op", "listen"}, {"port", 0}}).value("port", 0);
        guest.control({{"op", "close"}, {"port", port}});
    }
    if (failed > 0)
        throw std::runtime_error(std::to_string(failed) + " requests of the busy spell failed");
}

// The figures of one helper's run; throws when a request fails or a command's output comes back
// changed.
void measure(HelperHome& home, HelperRun& helper, int spell, int requests) {
    helper.waitForHealth("Idle");
    const HelperGuest guest = helper.guest();
    const pid_t guestPid = helper.guestPid();
    if (guestPid < 0)
        throw std::runtime_error("the helper's guest program is not its child");
    // The start's own work (the guest unpacking its disk, first frames) is over by then.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::printf(
        "IdleVMBench: PelkoVMHelper (pid %d) with its guest (pid %d), %d cores, quiet spells of %d s\n",
        int(helper.pid()), int(guestPid), int(std::thread::hardware_concurrency()), spell);
    const double memoryAtStart = residentMiB(guestPid);
    const Usage idle = quietSpell(helper, guestPid, spell);
    std::printf("  idle CPU: helper %.2f %%, guest %.2f %%, keeper and others %.2f %%: %.2f %% of one core\n",
                idle.helper, idle.guest, idle.others, idle.total());
    std::printf("  guest memory after its start: %.1f MiB (helper %.1f MiB)\n", memoryAtStart,
                residentMiB(helper.pid()));

    const auto busyStarted = Clock::now();
    busySpell(home.automationSocket("Idle"), guest, requests);
    std::printf(
        "  busy spell: %d rounds of screenshots, commands, clipboard, apps, keys, pointer and "
        "listeners in %.1f s; guest memory %.1f MiB right after\n",
        requests, seconds(Clock::now() - busyStarted), residentMiB(guestPid));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double memoryAfter = residentMiB(guestPid);
    const Usage after = quietSpell(helper, guestPid, spell);
    std::printf(
        "  idle again: CPU helper %.2f %%, guest %.2f %%, others %.2f %%; guest memory %.1f MiB "
        "(%+.1f MiB), helper %.1f MiB\n",
        after.helper, after.guest, after.others, memoryAfter, memoryAfter - memoryAtStart,
        residentMiB(helper.pid()));

    // The host's own listeners, on an address that is not the guest's: the guest's look for its
    // listeners must not cost more for them.
    std::vector<pelko::platform::UniqueFd> hostListeners;
    for (int i = 0; i < 1000; ++i)
        hostListeners.emplace_back(listenOn("127.0.0.1", 0));
    const Usage crowded = quietSpell(helper, guestPid, spell);
    std::printf(
        "  idle with 1,000 listeners on the host: CPU helper %.2f %%, guest %.2f %%, others %.2f %%: "
        "%.2f %% of one core\n",
        crowded.helper, crowded.guest, crowded.others, crowded.total());
    figure("idle.cpu.percent", idle.total());
    figure("idle.cpu.hostListeners1000.percent", crowded.total());
    figure("idle.guestMemory.MiB", memoryAtStart);
    figure("idle.guestMemory.growth.MiB", memoryAfter - memoryAtStart);
}

}  // namespace

int main(int argc, char** argv) try {
    ::signal(SIGPIPE, SIG_IGN);
    const char* usageText = "IdleVMBench [SECONDS of each quiet spell] [busy REQUESTS]";
    const int spell = int(countArgument(argc, argv, 1, 10, usageText));
    const int requests = int(countArgument(argc, argv, 2, 50, usageText));
    HelperHome home;
    const auto bundle = home.makeInstalledVM("Idle");
    HelperRun helper(home, {"--vm-bundle", bundle.string()});
    try {
        measure(home, helper, spell, requests);
    } catch (const std::exception& error) {
        // What the helper said last tells why its VM went away, if it did.
        throw std::runtime_error(std::string(error.what()) + "\nthe helper's last output:\n" + helper.tail());
    }
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "IdleVMBench: %s\n", error.what());
    return 1;
}
