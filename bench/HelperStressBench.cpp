// Holds the helper's connection-serving parts under load, in a process of their own as in the
// helper: 10,000 idle connections to the automation socket and 1,000 forwarded connections at once,
// checking all along that "/health" and a forwarded echo still answer, with that process's threads
// and resident memory at 0, 1,000 and 10,000 idle connections and with the forwarded ones held;
// then one forwarded connection's throughput each way against direct loopback TCP and
// `socat -b 262144` in the same run, every byte checked. Exits with 1 when a byte that came back
// differs from what was sent. Usage: HelperStressBench [IDLE] [FORWARDED] [MiB]
#include "bench/ForwardBenchSupport.h"
#include "bench/HelperBenchSupport.h"
#include "bench/SimulatedGuest.h"
#include "helper/runtime/HostAPIService.h"
#include "helper/services/PortForwardListener.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/DescriptorLimit.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

namespace fs = std::filesystem;
using namespace pelko;
using namespace pelko::bench;

namespace {

// What the serving process tells the benchmark once it listens.
struct Served {
    char socketPath[108];
    std::uint16_t echoForward;
    std::uint16_t bulkForward;
    std::uint16_t bulkPort;
    char guestAddress[32];
};

// Serves until it reads the end of `control`; everything it made is taken down when it returns,
// the guest stopped and its folder given back.
void serveUntilEnded(QCoreApplication& app, int control, const fs::path& folder) {
    fs::create_directories(folder / "root");
    SimulatedGuest guest(folder / "root");
    BulkServer bulkServer(guest.address());
    const int echoPort = guest.control({{"op", "listen"}, {"port", 0}}).value("port", 0);
    const auto client = guest.client();
    helper::HostAPIService automation("Stress");
    automation.start(client, nullptr);
    const auto forward = [&](std::uint16_t guestPort) {
        auto listener = std::make_shared<helper::PortForwardListener>(
            freeHostPort(), guestPort, guest.devices(), [](const helper::PortForwardRuntimeError& error) {
                std::fprintf(stderr, "forward failure: %s\n", error.message.c_str());
            });
        listener->start();
        return listener;
    };
    const auto echo = forward(std::uint16_t(echoPort));
    const auto bulk = forward(bulkServer.port());
    Served served{};
    std::strncpy(served.socketPath, automation.socketPath().c_str(), sizeof served.socketPath - 1);
    served.echoForward = echo->hostPort();
    served.bulkForward = bulk->hostPort();
    served.bulkPort = bulkServer.port();
    std::strncpy(served.guestAddress, guest.address().c_str(), sizeof served.guestAddress - 1);
    writeAll(control, reinterpret_cast<const char*>(&served), sizeof served);
    QSocketNotifier ended(control, QSocketNotifier::Read);
    QObject::connect(&ended, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    app.exec();
    echo->stop();
    bulk->stop();
    automation.stop();
}

// The serving process: a simulated guest, the automation socket and two forwards into the guest;
// it runs until it reads the end of `control`.
[[noreturn]] void serve(int control, const fs::path& folder) {
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    int argc = 1;
    char name[] = "HelperStressServer";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false"));
    serveUntilEnded(app, control, folder);
    std::_Exit(0);
}

// A new forwarded connection's echo round trip in ms, or -1 when it gets no echo; throws when the
// echo differs from what was sent.
double echoed(std::uint16_t port) {
    const auto started = Clock::now();
    const int fd = connectTo("127.0.0.1", port);
    char text[5] = {'h', 'e', 'l', 'l', 'o'};
    char back[5] = {};
    const bool answered = fd >= 0 && writeAll(fd, text, 5) && readExactly(fd, back, 5);
    if (fd >= 0)
        ::close(fd);
    if (answered && std::memcmp(text, back, 5) != 0)
        throw std::runtime_error("a forwarded echo came back changed");
    return answered ? microseconds(Clock::now() - started) / 1000 : -1;
}

void report(const char* stage, pid_t server, long baselineKiB, int connections, const Served& served) {
    const long rss = statusField(server, "VmRSS");
    std::printf("  %-36s threads %3ld   memory %7.1f MiB", stage, statusField(server, "Threads"),
                double(rss) / 1024);
    if (connections > 0)
        std::printf(" (%+.1f KiB per connection)", double(rss - baselineKiB) / connections);
    std::printf("   /health %.2f ms   forwarded echo %.2f ms\n", health(served.socketPath),
                echoed(served.echoForward));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
    ::signal(SIGPIPE, SIG_IGN);
    platform::raiseDescriptorLimitToMaximum();
    const char* usage = "HelperStressBench [IDLE] [FORWARDED] [MiB]";
    const int idleCount = int(countArgument(argc, argv, 1, 10000, usage));
    const int forwardedCount = int(countArgument(argc, argv, 2, 1000, usage));
    const std::uint64_t mebibytes = countArgument(argc, argv, 3, 1024, usage);

    QTemporaryDir folder(QDir::tempPath() + "/HelperStressBench-XXXXXX");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 1;
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ends[0]);
        serve(ends[1], folder.path().toStdString());
    }
    ::close(ends[1]);
    Served served{};
    if (!readExactly(ends[0], reinterpret_cast<char*>(&served), sizeof served)) {
        std::fprintf(stderr, "the serving process did not start\n");
        return 1;
    }
    std::printf("HelperStressBench: %d idle automation connections, %d forwarded, %d cores\n", idleCount,
                forwardedCount, int(std::thread::hardware_concurrency()));
    std::printf("Serving process (automation socket, two forwards; its guest is a process of its own):\n");

    // Each idle client has begun a request and sends no more.
    const std::string partial = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
    std::vector<int> idle;
    const auto openIdle = [&](int upTo) {
        while (int(idle.size()) < upTo) {
            const int fd = connectToSocket(served.socketPath);
            if (fd < 0 || !writeAll(fd, partial.data(), partial.size()))
                throw std::runtime_error("idle connection " + std::to_string(idle.size()) + " failed");
            idle.push_back(fd);
        }
        // Until the server has accepted them all, its figures would not count them.
        while (health(served.socketPath) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long baseline = statusField(server, "VmRSS");
    report("0 idle connections", server, baseline, 0, served);
    for (const int stage : {std::min(1000, idleCount), idleCount}) {
        openIdle(stage);
        report((std::to_string(stage) + " idle connections").c_str(), server, baseline, stage, served);
    }

    std::vector<int> forwarded;
    for (int i = 0; i < forwardedCount; ++i) {
        const int fd = connectTo("127.0.0.1", served.echoForward);
        char byte = 'x';
        if (fd < 0 || !writeAll(fd, &byte, 1) || !readExactly(fd, &byte, 1))
            throw std::runtime_error("forwarded connection " + std::to_string(i) + " failed");
        if (byte != 'x')
            throw std::runtime_error("forwarded connection " + std::to_string(i) + " echoed a changed byte");
        forwarded.push_back(fd);
    }
    report(("and " + std::to_string(forwardedCount) + " forwarded, echoing").c_str(), server, baseline,
           int(idle.size()), served);
    for (const int fd : forwarded)
        ::close(fd);
    for (const int fd : idle)
        ::close(fd);
    std::printf("\n");

    std::fflush(stdout);
    std::vector<Endpoint> endpoints{
        tcp("direct loopback TCP (anchor)", served.guestAddress, served.bulkPort)};
    const auto port = freeHostPort();
    pid_t socat = -1;
    try {
        socat = spawn(
            {"socat", "-b", "262144", "-t", "60",
             "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
             "TCP:" + std::string(served.guestAddress) + ":" + std::to_string(served.bulkPort) + ",nodelay"});
        // Until socat listens; if it ends instead (the port was taken meanwhile), the run goes on
        // without it.
        int status = 0;
        for (int probe; (probe = connectTo("127.0.0.1", port)) < 0 || ::close(probe) != 0;) {
            if (::waitpid(socat, &status, WNOHANG) == socat) {
                socat = -1;
                std::printf("(socat ended before it listened: no socat anchor in this run)\n");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (socat > 0)
            endpoints.push_back(tcp("socat -b 262144 relay (anchor)", "127.0.0.1", port));
    } catch (const std::runtime_error&) {
        std::printf("(socat is not installed: no socat anchor in this run)\n");
    }
    endpoints.push_back(tcp("forward (listener + guest tunnel)", "127.0.0.1", served.bulkForward));
    bulk(endpoints, mebibytes << 20);
    if (socat > 0)
        finish(socat);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(server, &status, 0);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "HelperStressBench: %s\n", error.what());
    return 1;
}
