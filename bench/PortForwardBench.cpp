// Times port forwarding through the simulated guest against anchors measured in the same run:
// bulk throughput of one, 16 and 64 connections each way (vs direct loopback TCP to the same guest
// server and vs `socat -b 262144` relaying straight to it), connection set-up p50/p99 (vs direct and
// socat's fork relay), 1,000 connections opened at once (vs direct), 1,000 held echoing (bytes,
// active count, descriptors, threads), and the time from a guest listener opening to its host port
// accepting through automatic mapping, quiet and with those connections held. Lines "= key value"
// are the figures bench/run-all collects.
// Usage: PortForwardBench [MiB per direction] [set-up connections] [concurrent connections]
#include "bench/ForwardBenchSupport.h"
#include "bench/SimulatedGuest.h"
#include "helper/guest/EventStreamService.h"
#include "helper/guest/PelkoClient.h"
#include "helper/services/AutoPortMapService.h"
#include "helper/services/PortForwardService.h"
#include "platform/virt/GuestControl.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/GuestSocketDevice.h"
#include "platform/virt/RuntimeFolder.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QUuid>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace pelko;
using namespace pelko::bench;

namespace {

// Connect to first echoed byte, one connection after another.
std::vector<double> setUpTimes(const Endpoint& endpoint, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        const int fd = endpoint.open();
        char byte = 'e';
        if (fd < 0 || !writeAll(fd, &byte, 1) || !readExactly(fd, &byte, 1))
            throw std::runtime_error(std::string(endpoint.name) + ": a connection failed");
        times.push_back(microseconds(Clock::now() - started));
        ::close(fd);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The first endpoint is the anchor; the others' p50 is given as time over its p50.
void setUp(const std::vector<Endpoint>& endpoints, int count) {
    std::printf("Connection set-up (connect to first echoed byte), %d connections each\n", count);
    double anchor = 0;
    for (const auto& endpoint : endpoints) {
        const auto times = setUpTimes(endpoint, count);
        const auto at = [&](double q) { return times[std::size_t(q * double(times.size() - 1))]; };
        std::printf("  %-34s p50 %8.1f µs   p99 %8.1f µs\n", endpoint.name, at(0.5), at(0.99));
        if (&endpoint == &endpoints.front())
            anchor = at(0.5);
        else if (!endpoint.key.empty())
            figure(endpoint.key + ".setup.p50.overDirect.ms", (at(0.5) - anchor) / 1000);
    }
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

void burstAgainstDirect(const std::string& guestAddress, std::uint16_t echoPort, std::uint16_t hostPort,
                        int count) {
    std::printf("%d connections opened at once, each echoing 1 KiB\n", count);
    const auto [direct, directSeconds] = burst(guestAddress, echoPort, count);
    for (const int fd : direct)
        ::close(fd);
    const auto [forwarded, forwardSeconds] = burst("127.0.0.1", hostPort, count);
    for (const int fd : forwarded)
        ::close(fd);
    std::printf("  direct %.3f s   forward %.3f s (%.2f×)\n", directSeconds, forwardSeconds,
                forwardSeconds / directSeconds);
    figure("forward.burst.overDirect", forwardSeconds / directSeconds);
}

void concurrent(helper::PortForwardService& service, std::uint16_t hostPort, int count) {
    std::printf("%d concurrent connections held open and echoing through one forward\n", count);
    const auto listener = service.listener(hostPort);
    const int descriptorsBefore = descriptorCount();
    const int threadsBefore = threadCount();
    const auto started = Clock::now();
    const std::vector<int> clients = openAndSend("127.0.0.1", hostPort, count);
    long peak = listener->activeConnections();
    int intact = 0;
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        std::string echoed(1024, '\0');
        if (readExactly(clients[i], echoed.data(), echoed.size()) && echoed == echoMessage(i)) {
            ++intact;
            bytes += echoed.size();
        }
    }
    peak = std::max(peak, listener->activeConnections());
    const int threadsPeak = threadCount();
    for (const int fd : clients)
        ::close(fd);
    const double allEchoed = seconds(Clock::now() - started);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (listener->activeConnections() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double drained = seconds(Clock::now() - started);
    // Idle pool workers leave after a while; give them that while.
    const auto threadDeadline = Clock::now() + std::chrono::seconds(30);
    while (threadCount() > threadsBefore && Clock::now() < threadDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("  %d of %d connections echoed every byte (%llu bytes); active at peak %ld, after %ld\n",
                intact, count, static_cast<unsigned long long>(bytes), peak, listener->activeConnections());
    std::printf("  all echoed after %.2f s, all closed after %.2f s\n", allEchoed, drained);
    std::printf("  descriptors %d before, %d after;  threads %d before, %d at peak, %d after\n",
                descriptorsBefore, descriptorCount(), threadsBefore, threadsPeak, threadCount());
}

void autoMapping(const bench::SimulatedGuest& guest, int rounds, const std::string& key) {
    std::printf("Guest listener opened → host port accepting, through automatic mapping (%d listeners, %s)\n",
                rounds, key.c_str());
    auto client = std::make_shared<helper::PelkoClient>(
        guest.devices(), platform::DispatchQueue::makeSerial("pelkovm.bench.client"));
    helper::PortForwardService forwards(guest.devices());
    helper::EventStreamService events;
    helper::AutoPortMapService mapper;
    events.start(client);
    mapper.start(&forwards, &events, {});
    mapper.setEnabled(true);
    std::vector<double> times;
    std::vector<double> reports;  // until the guest's port list named the port
    for (int i = 0; i < rounds; ++i) {
        const auto port = freeHostPort();
        const auto started = Clock::now();
        const int listening = listenOn(guest.address(), port);
        int accepted = -1;
        std::optional<Clock::time_point> reported;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const auto& listed = events.detectedGuestPorts();
            if (!reported && std::any_of(listed.begin(), listed.end(),
                                         [&](const auto& entry) { return entry.port == port; }))
                reported = Clock::now();
            if (mapper.autoMappedPorts().contains(port) && (accepted = connectTo("127.0.0.1", port)) >= 0)
                break;
        }
        if (accepted < 0)
            throw std::runtime_error("port " + std::to_string(port) + " was never mapped");
        times.push_back(microseconds(Clock::now() - started) / 1000);
        reports.push_back(microseconds(reported.value_or(Clock::now()) - started) / 1000);
        ::close(accepted);
        ::close(listening);
        while (mapper.autoMappedPorts().contains(port))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    mapper.stop();
    events.stop();
    std::sort(times.begin(), times.end());
    std::sort(reports.begin(), reports.end());
    std::printf("  p50 %.1f ms   max %.1f ms   (of which the guest's report: p50 %.1f ms)\n",
                times[times.size() / 2], times.back(), reports[reports.size() / 2]);
    figure("reachable." + key + ".p50.ms", times[times.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const std::uint64_t mebibytes = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int setUpCount = argc > 2 ? std::stoi(argv[2]) : 1000;
    const int concurrentCount = argc > 3 ? std::stoi(argv[3]) : 1000;

    QTemporaryDir folder(QDir::tempPath() + "/PortForwardBench-XXXXXX");
    const fs::path root = fs::path(folder.path().toStdString()) / "root";
    fs::create_directories(root);
    bench::SimulatedGuest guest(root);
    BulkServer bulkServer(guest.address());
    const int echoPort = guest.control({{"op", "listen"}, {"port", 0}}).value("port", 0);

    helper::PortForwardService service(guest.devices());
    const auto bulkForward = freeHostPort();
    service.addForward({QUuid::createUuid(), bulkForward, bulkServer.port(), true});
    const auto echoForward = freeHostPort();
    service.addForward({QUuid::createUuid(), echoForward, std::uint16_t(echoPort), true});

    const auto socatPort = [&](std::uint16_t target) {
        const auto port = freeHostPort();
        const pid_t pid =
            spawn({"socat", "-b", "262144",
                   "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                   "TCP:" + guest.address() + ":" + std::to_string(target) + ",nodelay"});
        while (connectTo("127.0.0.1", port) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::pair(port, pid);
    };
    const auto [socatBulk, socatBulkPid] = socatPort(bulkServer.port());
    const auto [socatEcho, socatEchoPid] = socatPort(std::uint16_t(echoPort));

    std::printf("PortForwardBench: guest at %s, %d cores\n\n", guest.address().c_str(),
                int(std::thread::hardware_concurrency()));
    const std::vector<Endpoint> bulkEndpoints = {
        tcp("direct loopback TCP (anchor)", guest.address(), bulkServer.port()),
        tcp("socat -b 262144 relay (anchor)", "127.0.0.1", socatBulk, "socat"),
        tcp("forward (listener + guest tunnel)", "127.0.0.1", bulkForward, "forward")};
    bulk(
        {bulkEndpoints[0], bulkEndpoints[1],
         tunnel("guest tunnel alone (its ceiling)", guest.socket(5001), bulkServer.port()), bulkEndpoints[2]},
        mebibytes << 20);
    for (const int connections : {16, 64}) {
        std::printf("\n");
        parallel(bulkEndpoints, connections,
                 std::max<std::uint64_t>((mebibytes << 20) / connections, 1 << 20));
    }
    std::printf("\n");
    setUp({tcp("direct loopback TCP", guest.address(), std::uint16_t(echoPort)),
           tcp("socat fork relay (anchor)", "127.0.0.1", socatEcho, "socat"),
           tunnel("guest tunnel alone", guest.socket(5001), std::uint16_t(echoPort)),
           tcp("forward", "127.0.0.1", echoForward, "forward")},
          setUpCount);
    std::printf("\n");
    burstAgainstDirect(guest.address(), std::uint16_t(echoPort), echoForward, concurrentCount);
    std::printf("\n");
    concurrent(service, echoForward, concurrentCount);
    std::printf("\n");
    autoMapping(guest, 20, "quiet");
    {
        // The same while the forward carries that many connections.
        const auto [held, openedIn] = burst("127.0.0.1", echoForward, concurrentCount);
        autoMapping(guest, 20, "held");
        for (const int fd : held)
            ::close(fd);
    }

    finish(socatBulkPid);
    finish(socatEchoPid);
    service.stop();
    return 0;
}
