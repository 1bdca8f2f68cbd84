// Times port forwarding through a real PelkoVMHelper running a simulated VM, against anchors
// measured in the same run: bulk throughput of one, 16 and 64 connections each way, every byte
// checked at the far end (vs direct loopback TCP to the same server in the guest, vs
// `socat -b 262144` relaying straight to it, and vs two such relays in series, as many hops as a
// forwarded connection crosses: the helper's relay and the guest's tunnel),
// connection set-up p50/p99 (vs direct and socat's fork relay), 1,000 connections opened at once
// (vs direct), 1,000 held echoing (bytes, the helper's descriptors and threads), and the time from
// a guest listener opening to the host port the helper's automatic mapping chose accepting, quiet
// and with those connections held. The forwards are the VM's saved ones; the mapped host port is
// the one the helper names in its log. Lines "= key value" are the figures bench/run-all collects.
// Exits with 1 when any byte that came back differs from what was sent.
// Usage: PortForwardBench [MiB per direction] [set-up connections] [concurrent connections]
#include "bench/ForwardBenchSupport.h"
#include "bench/HelperBenchSupport.h"

#include <QUuid>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelko;
using namespace pelko::bench;

namespace {

// Connect to first echoed byte, µs.
double setUpTime(const Endpoint& endpoint) {
    const auto started = Clock::now();
    const int fd = endpoint.open();
    char byte = 'e';
    if (fd < 0 || !writeAll(fd, &byte, 1) || !readExactly(fd, &byte, 1))
        throw std::runtime_error(std::string(endpoint.name) + ": a connection failed");
    const double elapsed = microseconds(Clock::now() - started);
    ::close(fd);
    return elapsed;
}

// The p50 and p99 of each endpoint's times; the first endpoint is the anchor, the others' p50 is
// given as time over its p50.
void reportSetUp(const std::vector<const Endpoint*>& endpoints, std::vector<std::vector<double>> times) {
    double anchor = 0;
    for (std::size_t e = 0; e < endpoints.size(); ++e) {
        auto& sorted = times[e];
        std::sort(sorted.begin(), sorted.end());
        const auto at = [&](double q) { return sorted[std::size_t(q * double(sorted.size() - 1))]; };
        std::printf("  %-40s p50 %8.1f µs   p99 %8.1f µs\n", endpoints[e]->name, at(0.5), at(0.99));
        if (e == 0)
            anchor = at(0.5);
        else if (!endpoints[e]->key.empty())
            figure(endpoints[e]->key + ".setup.p50.overDirect.ms", (at(0.5) - anchor) / 1000);
    }
}

// `inTurns` take turns, one connection each, so a change of the machine's load falls on all of
// them alike; the first of them is the anchor. The relays that start a process per connection
// (`inBlocks`) go after, each in a block of its own, as their exiting processes would slow
// whichever connection came next.
void setUp(const std::vector<Endpoint>& inTurns, const std::vector<Endpoint>& inBlocks, int count) {
    std::printf("Connection set-up (connect to first echoed byte), %d connections each\n", count);
    std::vector<const Endpoint*> endpoints;
    for (const auto& endpoint : inTurns)
        endpoints.push_back(&endpoint);
    std::vector<std::vector<double>> times(inTurns.size());
    for (int i = 0; i < count; ++i)
        for (std::size_t e = 0; e < inTurns.size(); ++e)
            times[e].push_back(setUpTime(inTurns[e]));
    for (const auto& endpoint : inBlocks) {
        endpoints.push_back(&endpoint);
        auto& block = times.emplace_back();
        for (int i = 0; i < count; ++i)
            block.push_back(setUpTime(endpoint));
    }
    reportSetUp(endpoints, std::move(times));
}

// Opens `count` connections at once, each echoing 1 KiB; returns them open, with the seconds
// until every byte came back.
// The 1 KiB each connection of a burst sends, different for each, so a mixed-up echo shows.
std::string echoMessage(int connection) {
    std::string text(1024, '\0');
    for (std::size_t k = 0; k < text.size(); ++k)
        text[k] = char('a' + (connection * 31 + int(k)) % 26);
    return text;
}

// Opens `count` connections one after another, then sends each its message.
std::vector<int> openAndSend(const std::string& host, std::uint16_t port, int count) {
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(host, port);
        if (fd < 0)
            throw std::runtime_error("connection " + std::to_string(i) + " failed");
        clients.push_back(fd);
    }
    for (int i = 0; i < count; ++i)
        writeAll(clients[i], echoMessage(i).data(), 1024);
    return clients;
}

std::pair<std::vector<int>, double> burst(const std::string& host, std::uint16_t port, int count) {
    const auto started = Clock::now();
    std::vector<int> clients = openAndSend(host, port, count);
    for (int i = 0; i < count; ++i) {
        std::string echoed(1024, '\0');
        if (!readExactly(clients[i], echoed.data(), echoed.size()) || echoed != echoMessage(i))
            throw std::runtime_error("connection " + std::to_string(i) + " lost bytes");
    }
    return {std::move(clients), seconds(Clock::now() - started)};
}

// Until the guest's echo server has let go of the threads it served a burst with: each ends as
// its connection closes, and a thousand of them ending would slow whatever runs next in the guest.
void waitForGuestThreads(pid_t guest, long threads) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (statusField(guest, "Threads") > threads && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void burstAgainstDirect(const HelperRun& helper, const std::string& guestAddress, std::uint16_t echoPort,
                        std::uint16_t hostPort, int count) {
    std::printf("%d connections opened at once, each echoing 1 KiB\n", count);
    const pid_t guest = helper.guestPid();
    const long guestThreads = statusField(guest, "Threads");
    const auto [direct, directSeconds] = burst(guestAddress, echoPort, count);
    for (const int fd : direct)
        ::close(fd);
    // Each burst starts on a guest at rest, as the first one did.
    waitForGuestThreads(guest, guestThreads);
    const auto [forwarded, forwardSeconds] = burst("127.0.0.1", hostPort, count);
    for (const int fd : forwarded)
        ::close(fd);
    std::printf("  direct %.3f s   forward %.3f s (%.2f×)\n", directSeconds, forwardSeconds,
                forwardSeconds / directSeconds);
    figure("forward.burst.overDirect", forwardSeconds / directSeconds);
}

// The helper's descriptors while no connection is open, for comparison.
void concurrent(const HelperRun& helper, std::uint16_t hostPort, int count, int descriptorsIdle) {
    std::printf("%d concurrent connections held open and echoing through one forward\n", count);
    const pid_t pid = helper.pid();
    // Until the helper has let go of the connections of the runs before.
    const auto settled = Clock::now() + std::chrono::seconds(30);
    while (descriptorCount(pid) > descriptorsIdle && Clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int descriptorsBefore = descriptorCount(pid);
    const long threadsBefore = statusField(pid, "Threads");
    const auto started = Clock::now();
    const std::vector<int> clients = openAndSend("127.0.0.1", hostPort, count);
    int intact = 0;
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        std::string echoed(1024, '\0');
        if (readExactly(clients[i], echoed.data(), echoed.size()) && echoed == echoMessage(i)) {
            ++intact;
            bytes += echoed.size();
        }
    }
    const int descriptorsPeak = descriptorCount(pid);
    const long threadsPeak = statusField(pid, "Threads");
    for (const int fd : clients)
        ::close(fd);
    const double allEchoed = seconds(Clock::now() - started);
    // The helper lets go of both ends of each connection once it sees the close.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (descriptorCount(pid) > descriptorsBefore && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double drained = seconds(Clock::now() - started);
    std::printf("  %d of %d connections echoed every byte (%llu bytes)\n", intact, count,
                static_cast<unsigned long long>(bytes));
    if (intact != count)
        throw std::runtime_error(std::to_string(count - intact) + " held connections lost or changed bytes");
    std::printf("  all echoed after %.2f s, the helper's descriptors back after %.2f s\n", allEchoed,
                drained);
    std::printf(
        "  helper: descriptors %d before, %d at peak, %d after;  threads %ld before, %ld at peak, %ld "
        "after\n",
        descriptorsBefore, descriptorsPeak, descriptorCount(pid), threadsBefore, threadsPeak,
        statusField(pid, "Threads"));
}

// Reads the guest's event stream beside the helper, noting when each port first appears in the
// guest's list of listeners.
class PortReports {
public:
    explicit PortReports(const std::filesystem::path& socket) : m_fd(connectToSocket(socket)) {
        if (m_fd < 0)
            throw std::runtime_error("the guest's event stream does not answer");
        m_thread = std::thread([this] { read(); });
    }
    ~PortReports() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::optional<Clock::time_point> reported(std::uint16_t port) {
        std::lock_guard lock(m_mutex);
        const auto found = m_firstSeen.find(port);
        return found == m_firstSeen.end() ? std::nullopt : std::optional(found->second);
    }
    void forget(std::uint16_t port) {
        std::lock_guard lock(m_mutex);
        m_firstSeen.erase(port);
    }

private:
    void read() {
        std::string pending;
        char buffer[65536];
        for (ssize_t count; (count = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            const auto readAt = Clock::now();
            pending.append(buffer, std::size_t(count));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
                 pending.erase(0, end + 1)) {
                const auto event = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
                if (!event.is_object() || event.value("type", "") != "ports")
                    continue;
                std::lock_guard lock(m_mutex);
                for (const auto& entry : event.value("ports", nlohmann::json::array()))
                    m_firstSeen.try_emplace(std::uint16_t(entry.value("port", 0)), readAt);
            }
        }
    }

    int m_fd;
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::uint16_t, Clock::time_point> m_firstSeen;
};

// The host port the helper's log names for an automatic mapping of `guestPort`, from line `from` on.
std::optional<std::uint16_t> mappedHostPort(HelperRun& helper, std::uint16_t guestPort, std::size_t from) {
    const std::string added = "AutoPortMap: Added auto-mapped port " + std::to_string(guestPort);
    const auto line = helper.waitForLine(
        [&](const std::string& text) {
            const auto at = text.find(added);
            return at != std::string::npos && (at + added.size() == text.size() ||
                                               text.compare(at + added.size(), 14, " on host port ") == 0);
        },
        std::chrono::seconds(10), from);
    if (!line)
        return std::nullopt;
    const auto fallback = line->text.find(" on host port ");
    return fallback == std::string::npos ? guestPort
                                         : std::uint16_t(std::stoi(line->text.substr(fallback + 14)));
}

void autoMapping(HelperRun& helper, const HelperGuest& guest, int rounds, const std::string& key) {
    std::printf(
        "Guest listener opened → host port accepting, through the helper's automatic mapping "
        "(%d listeners, %s)\n",
        rounds, key.c_str());
    PortReports reports(guest.socket(5003));
    std::vector<double> times;
    std::vector<double> reportTimes;  // until the guest's port list named the port
    // Programs open listeners at any moment, not right after the guest last looked: a pause of
    // random length keeps the rounds out of step with the guest's polling.
    std::mt19937 random(rounds);
    std::uniform_int_distribution<int> pauseMicroseconds(0, 50'000);
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds(random)));
        const std::size_t from = helper.lineCount();
        const auto started = Clock::now();
        const int listening = listenOn(guest.address, 0);
        const auto guestPort = portOf(listening);
        const auto hostPort = mappedHostPort(helper, guestPort, from);
        if (!hostPort)
            throw std::runtime_error("guest port " + std::to_string(guestPort) + " was never mapped:\n" +
                                     helper.tail());
        int accepted = -1;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while ((accepted = connectTo("127.0.0.1", *hostPort)) < 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (accepted < 0)
            throw std::runtime_error("host port " + std::to_string(*hostPort) + " never accepted");
        times.push_back(microseconds(Clock::now() - started) / 1000);
        reportTimes.push_back(microseconds(reports.reported(guestPort).value_or(Clock::now()) - started) /
                              1000);
        ::close(accepted);
        const std::size_t closedFrom = helper.lineCount();
        ::close(listening);
        const std::string removed =
            "AutoPortMap: Removed auto-mapped port " + std::to_string(guestPort) + " ";
        if (!helper.waitForLine(
                [&](const std::string& text) { return text.find(removed) != std::string::npos; },
                std::chrono::seconds(10), closedFrom))
            throw std::runtime_error("guest port " + std::to_string(guestPort) + " was never unmapped");
        reports.forget(guestPort);
    }
    std::sort(times.begin(), times.end());
    std::sort(reportTimes.begin(), reportTimes.end());
    std::printf("  p50 %.1f ms   max %.1f ms   (of which the guest's report: p50 %.1f ms)\n",
                times[times.size() / 2], times.back(), reportTimes[reportTimes.size() / 2]);
    figure("reachable." + key + ".p50.ms", times[times.size() / 2]);
}

// A port no socket holds on any address now, chosen by the kernel.
std::uint16_t freePortEverywhere() {
    const int fd = listenOn("0.0.0.0", 0);
    const auto port = portOf(fd);
    ::close(fd);
    return port;
}

// Until a new connection to the host port echoes a byte.
void waitForEcho(HelperRun& helper, std::uint16_t hostPort) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        const int fd = connectTo("127.0.0.1", hostPort);
        char byte = 'e';
        const bool echoed = fd >= 0 && writeAll(fd, &byte, 1) && readExactly(fd, &byte, 1);
        if (fd >= 0)
            ::close(fd);
        if (echoed)
            return;
        if (Clock::now() > deadline)
            throw std::runtime_error("the forward never echoed:\n" + helper.tail());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) try {
    ::signal(SIGPIPE, SIG_IGN);
    const char* usage = "PortForwardBench [MiB per direction] [set-up connections] [concurrent connections]";
    const std::uint64_t mebibytes = countArgument(argc, argv, 1, 1024, usage);
    const int setUpCount = int(countArgument(argc, argv, 2, 1000, usage));
    const int concurrentCount = int(countArgument(argc, argv, 3, 1000, usage));

    // The VM's saved forwards lead to a bulk server and an echo server in the guest, on ports
    // chosen now and opened once the guest runs.
    const auto bulkGuestPort = freePortEverywhere();
    const auto echoGuestPort = freePortEverywhere();
    const auto bulkForward = freeHostPort();
    const auto echoForward = freeHostPort();
    HelperHome home;
    const auto bundle =
        home.makeInstalledVM("Bench", {{QUuid::createUuid(), bulkForward, bulkGuestPort, true},
                                       {QUuid::createUuid(), echoForward, echoGuestPort, true}});
    HelperRun helper(home, {"--vm-bundle", bundle.string()});
    const HelperGuest guest = helper.guest();
    BulkServer bulkServer(guest.address, bulkGuestPort);
    guest.control({{"op", "listen"}, {"port", echoGuestPort}});
    helper.waitForHealth("Bench");
    waitForEcho(helper, echoForward);
    const int helperDescriptors = descriptorCount(helper.pid());

    const auto socatPort = [&](const std::string& targetHost, std::uint16_t target) {
        const auto port = freeHostPort();
        // -t: after one side's end, socat waits this long for the other's (0.5 s by default, which
        // a loaded machine outlasts while the far end still reads what the relays hold).
        const pid_t pid =
            spawn({"socat", "-b", "262144", "-t", "60",
                   "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                   "TCP:" + targetHost + ":" + std::to_string(target) + ",nodelay"});
        for (int probe; (probe = connectTo("127.0.0.1", port)) < 0 || ::close(probe) != 0;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::pair(port, pid);
    };
    const auto [socatBulk, socatBulkPid] = socatPort(guest.address, bulkGuestPort);
    const FinishedWithScope socatBulkEnds(socatBulkPid);
    const auto [socatEcho, socatEchoPid] = socatPort(guest.address, echoGuestPort);
    const FinishedWithScope socatEchoEnds(socatEchoPid);
    // Two relays in series: the first relays into the second, which relays into the guest.
    const auto [socatSecondBulk, socatSecondBulkPid] = socatPort(guest.address, bulkGuestPort);
    const FinishedWithScope socatSecondBulkEnds(socatSecondBulkPid);
    const auto [socatTwoBulk, socatTwoBulkPid] = socatPort("127.0.0.1", socatSecondBulk);
    const FinishedWithScope socatTwoBulkEnds(socatTwoBulkPid);
    const auto [socatSecondEcho, socatSecondEchoPid] = socatPort(guest.address, echoGuestPort);
    const FinishedWithScope socatSecondEchoEnds(socatSecondEchoPid);
    const auto [socatTwoEcho, socatTwoEchoPid] = socatPort("127.0.0.1", socatSecondEcho);
    const FinishedWithScope socatTwoEchoEnds(socatTwoEchoPid);

    std::printf("PortForwardBench: PelkoVMHelper (pid %d) running a guest at %s, %d cores\n\n",
                int(helper.pid()), guest.address.c_str(), int(std::thread::hardware_concurrency()));
    printPatternCeiling();
    std::printf("\n");
    const std::vector<Endpoint> bulkEndpoints = {
        tcp("direct loopback TCP (anchor)", guest.address, bulkGuestPort, "direct"),
        tcp("socat -b 262144 relay (anchor)", "127.0.0.1", socatBulk, "socat"),
        tcp("two socat relays in series (anchor)", "127.0.0.1", socatTwoBulk, "socat2"),
        tcp("forward (helper + guest tunnel)", "127.0.0.1", bulkForward, "forward")};
    bulk({bulkEndpoints[0], bulkEndpoints[1], bulkEndpoints[2],
          tunnel("guest tunnel alone (its ceiling)", guest.socket(5001), bulkGuestPort), bulkEndpoints[3]},
         mebibytes << 20);
    for (const int connections : {16, 64}) {
        std::printf("\n");
        parallel(bulkEndpoints, connections,
                 std::max<std::uint64_t>((mebibytes << 20) / connections, 1 << 20));
    }
    std::printf("\n");
    setUp({tcp("direct loopback TCP", guest.address, echoGuestPort),
           tunnel("guest tunnel alone", guest.socket(5001), echoGuestPort),
           tcp("forward", "127.0.0.1", echoForward, "forward")},
          {tcp("socat fork relay (anchor)", "127.0.0.1", socatEcho, "socat"),
           tcp("two socat fork relays in series (anchor)", "127.0.0.1", socatTwoEcho, "socat2")},
          setUpCount);
    std::printf("\n");
    burstAgainstDirect(helper, guest.address, echoGuestPort, echoForward, concurrentCount);
    std::printf("\n");
    concurrent(helper, echoForward, concurrentCount, helperDescriptors);
    std::printf("\n");
    autoMapping(helper, guest, 20, "quiet");
    {
        // The same while the forward carries that many connections.
        const auto [held, openedIn] = burst("127.0.0.1", echoForward, concurrentCount);
        autoMapping(helper, guest, 20, "held");
        for (const int fd : held)
            ::close(fd);
    }

    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "PortForwardBench: %s\n", error.what());
    return 1;
}
