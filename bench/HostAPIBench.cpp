// Times a GET through a real PelkoVMHelper's automation socket (client → socket → helper → guest
// agent and back) against the same GET sent straight to the guest agent's port of the VM it runs,
// in the same run, p50 and p99 of each, with the helper's own share ("/health") and the least one
// more hop costs (a bare server) beside them. The VM is made by quenby in a private home and run
// offscreen, as PortForwardBench does. Every reply's body is compared with the first direct one;
// the bench exits with 1 when one differs. Usage: HostAPIBench [REQUESTS]
#include "bench/HelperBenchSupport.h"
#include "platform/dispatch/EventLoop.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pelko;
using namespace pelko::bench;

namespace {

const std::string filesRequest = "GET /api/v1/files HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string healthRequest = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";

// One request as curl sends it: connect, write, half-close, read until the server closes.
std::string exchange(const fs::path& socketPath, bool halfClose, const std::string& request = filesRequest) {
    const platform::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (!connection ||
        ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to " + socketPath.string());
    if (const int error = platform::DescriptorIO::writeAll(connection.get(), request))
        throw std::runtime_error("cannot send the request: " + std::string(std::strerror(error)));
    // The agent reads until the end of the request's stream; the automation socket needs no hint.
    if (halfClose)
        ::shutdown(connection.get(), SHUT_WR);
    std::string reply;
    if (const int error = platform::DescriptorIO::readToEnd(connection.get(), reply))
        throw std::runtime_error("cannot read the reply: " + std::string(std::strerror(error)));
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0)
        throw std::runtime_error("unexpected reply: " + reply.substr(0, 80));
    return reply;
}

double microsecondsOf(const std::function<void()>& roundTrip) {
    const auto started = Clock::now();
    roundTrip();
    return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

// The least one more hop can cost on this machine: a bare server on an event loop that accepts,
// reads whatever came, answers with fixed bytes and closes, parsing nothing.
class BareHop {
public:
    explicit BareHop(fs::path socketPath) : m_path(std::move(socketPath)) {
        m_listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (!m_listening ||
            ::bind(m_listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listening.get(), SOMAXCONN) != 0)
            throw std::runtime_error("the bare hop cannot listen on " + m_path.string());
        m_loop.run([this] { m_loop.watch(m_listening.get(), EPOLLIN, [this](std::uint32_t) { accept(); }); });
    }
    ~BareHop() {
        m_loop.run([this] { m_loop.unwatch(m_listening.get()); });
    }
    const fs::path& path() const { return m_path; }

private:
    void accept() {
        const int fd = ::accept4(m_listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (readRequest(fd))
            return answer(fd);
        m_loop.watch(fd, EPOLLIN, [this, fd](std::uint32_t) {
            if (!readRequest(fd))
                return;
            m_loop.unwatch(fd);
            answer(fd);
        });
    }
    // The requests here fit one read; closing with any of it unread would reset the connection.
    static bool readRequest(int fd) {
        char request[4096];
        return ::read(fd, request, sizeof request) > 0;
    }
    static void answer(int fd) {
        static const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n{\"status\":\"ok\"}";
        [[maybe_unused]] const auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    fs::path m_path;
    platform::UniqueFd m_listening;
    platform::EventLoop m_loop{"BareHop"};
};

// Prints p50 and p99; returns p50.
double printPercentiles(const char* name, std::vector<double> microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    const auto at = [&](double q) { return microseconds[std::size_t(q * double(microseconds.size() - 1))]; };
    std::printf("  %-40s p50 %8.1f µs   p99 %8.1f µs   (%zu requests)\n", name, at(0.5), at(0.99),
                microseconds.size());
    return at(0.5);
}

// What follows the reply's head.
std::string bodyOf(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Until the helper's automation socket relays requests to its guest's agent.
void waitUntilRelayed(const fs::path& automation) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        try {
            exchange(automation, false);
            return;
        } catch (const std::exception& error) {
            if (Clock::now() > deadline)
                throw std::runtime_error(std::string("the automation socket never relayed: ") + error.what());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) try {
    ::signal(SIGPIPE, SIG_IGN);
    const int requests = int(countArgument(argc, argv, 1, 2000, "HostAPIBench [REQUESTS]"));
    HelperHome home;
    const auto bundle = home.makeInstalledVM("Bench");
    HelperRun helper(home, {"--vm-bundle", bundle.string()});
    const HelperGuest guest = helper.guest();
    helper.waitForHealth("Bench");
    const fs::path agent = guest.socket(5000);
    const fs::path automation = home.automationSocket("Bench");
    waitUntilRelayed(automation);
    BareHop bareHop(home.root() / "bare.sock");

    // The guest's answer does not change during the run: every reply carries the same body.
    const std::string expected = bodyOf(exchange(agent, true));
    if (expected.empty())
        throw std::runtime_error("the guest's answer has no body");
    const auto checked = [&](const std::string& reply, const char* through) {
        if (bodyOf(reply) != expected)
            throw std::runtime_error(std::string("a reply ") + through + " differs from the guest's answer");
    };
    const auto timed = [&](const fs::path& socket, bool halfClose, const char* through) {
        std::string reply;
        const double time = microsecondsOf([&] { reply = exchange(socket, halfClose); });
        checked(reply, through);
        return time;
    };
    for (int warmUp = 0; warmUp < 50; ++warmUp) {
        timed(agent, true, "straight from the guest");
        timed(automation, false, "through the automation socket");
        exchange(bareHop.path(), false, healthRequest);
    }
    std::vector<double> direct, proxied;
    // Interleaved, so that both see the same machine load.
    for (int i = 0; i < requests; ++i) {
        direct.push_back(timed(agent, true, "straight from the guest"));
        proxied.push_back(timed(automation, false, "through the automation socket"));
    }
    // The breakdown, timed after the figure so that its extra work leaves the figure alone.
    std::vector<double> directAgain, health, bare;
    for (int i = 0; i < requests; ++i) {
        directAgain.push_back(timed(agent, true, "straight from the guest"));
        health.push_back(microsecondsOf([&] { exchange(automation, false, healthRequest); }));
        bare.push_back(microsecondsOf([&] { exchange(bareHop.path(), false, healthRequest); }));
    }

    std::printf("HostAPIBench: PelkoVMHelper (pid %d) running a guest at %s, %d cores\n", int(helper.pid()),
                guest.address.c_str(), int(std::thread::hardware_concurrency()));
    std::printf("GET /api/v1/files round trip (connect, request, reply, close), every body checked\n");
    const double directP50 = printPercentiles("direct to the guest agent", direct);
    const double proxiedP50 = printPercentiles("through the helper's automation socket", proxied);
    // The helper's own share, and the least one more hop costs on this machine.
    std::printf("Then, interleaved: the same direct GET, and GET /health without the guest\n");
    const double directAgainP50 = printPercentiles("direct to the guest agent", directAgain);
    printPercentiles("the automation socket's /health", health);
    const double bareP50 = printPercentiles("a bare event-loop server", bare);
    std::printf("  (direct + one bare hop) / direct: %.2f\n", (directAgainP50 + bareP50) / directAgainP50);
    figure("automation.p50.overDirect", proxiedP50 / directP50);
    figure("automation.direct.p50.ms", directP50 / 1000);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "HostAPIBench: %s\n", error.what());
    return 1;
}
