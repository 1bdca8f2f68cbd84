// Times a large body through a real PelkoVMHelper's automation socket against the same requests
// sent straight to its guest's agent, and how long "/health" takes meanwhile. The body is a seeded
// pseudo-random payload written to the guest's clipboard (POST /api/v1/clipboard) and read back
// (GET /api/v1/clipboard); every byte read back is checked, and a wrong one ends the bench with a
// failure. "= automationBody.up.overDirect" and ".down.overDirect" are rates through the helper
// over rates straight to the guest; "= automationBody.health.p99.ms" is "/health" while bodies move.
// Usage: AutomationBodyBench [MIB, default 200] [ROUNDS, default 3]
#include "bench/HelperBenchSupport.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelko::bench;

namespace {

constexpr const char* clipboardType = "public.data";

std::string payloadOf(std::size_t size) {
    std::string bytes(size, '\0');
    // splitmix64: cheap, and no two nearby bytes alike, so a shifted or repeated piece shows.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL * 35;
    std::size_t at = 0;
    while (at < size) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        const std::size_t take = std::min<std::size_t>(8, size - at);
        std::memcpy(bytes.data() + at, &z, take);
        at += take;
    }
    return bytes;
}

// Sends the request head and body, then reads the reply: its head is returned and its body is
// compared with `expected` as it arrives (or only counted when `expected` is null).
struct Reply {
    std::string head;
    std::size_t bodyBytes = 0;
};

Reply exchange(const std::filesystem::path& socket, const std::string& head, const std::string& body,
               const std::string* expected) {
    const int fd = connectToSocket(socket);
    if (fd < 0)
        throw std::runtime_error("cannot connect to " + socket.string());
    std::thread writer([&] {
        writeAll(fd, head.data(), head.size());
        writeAll(fd, body.data(), body.size());
    });
    Reply reply;
    std::vector<char> buffer(1 << 20);
    std::string pending;
    bool inBody = false;
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        std::string_view piece(buffer.data(), std::size_t(count));
        if (!inBody) {
            pending.append(piece);
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            reply.head = pending.substr(0, end + 4);
            piece = std::string_view(pending).substr(end + 4);
            inBody = true;
        }
        if (expected && (reply.bodyBytes + piece.size() > expected->size() ||
                         std::memcmp(expected->data() + reply.bodyBytes, piece.data(), piece.size()) != 0))
            throw std::runtime_error("a wrong byte in the reply body near offset " +
                                     std::to_string(reply.bodyBytes) + " from " + socket.string());
        reply.bodyBytes += piece.size();
        if (!pending.empty())
            pending.clear();
    }
    writer.join();
    ::close(fd);
    if (reply.head.rfind("HTTP/1.1 200 ", 0) != 0)
        throw std::runtime_error("unexpected reply from " + socket.string() + ": " +
                                 reply.head.substr(0, 80));
    return reply;
}

struct Rates {
    double upMBps = 0;
    double downMBps = 0;
};

// One body up and back down through `socket`, every byte of the way back checked.
Rates moveBody(const std::filesystem::path& socket, const std::string& payload) {
    const std::string postHead =
        "POST /api/v1/clipboard HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/octet-stream\r\nX-Clipboard-Type: " +
        std::string(clipboardType) + "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    const std::string getHead = "GET /api/v1/clipboard HTTP/1.1\r\nHost: localhost\r\n\r\n";
    Rates rates;
    auto started = Clock::now();
    exchange(socket, postHead, payload, nullptr);
    rates.upMBps = double(payload.size()) / seconds(Clock::now() - started) / 1e6;
    started = Clock::now();
    const Reply reply = exchange(socket, getHead, {}, &payload);
    rates.downMBps = double(payload.size()) / seconds(Clock::now() - started) / 1e6;
    if (reply.bodyBytes != payload.size())
        throw std::runtime_error("the clipboard came back with " + std::to_string(reply.bodyBytes) + " of " +
                                 std::to_string(payload.size()) + " bytes through " + socket.string());
    return rates;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::size_t(q * double(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) try {
    ::signal(SIGPIPE, SIG_IGN);
    const auto mebibytes = countArgument(argc, argv, 1, 200, "AutomationBodyBench [MIB] [ROUNDS]");
    const int rounds = int(countArgument(argc, argv, 2, 3, "AutomationBodyBench [MIB] [ROUNDS]"));
    const std::string payload = payloadOf(std::size_t(mebibytes) << 20);

    HelperHome home;
    const auto bundle = home.makeInstalledVM("Body");
    HelperRun helper(home, {"--vm-bundle", bundle.string()});
    helper.waitForHealth("Body");
    const auto automation = home.automationSocket("Body");
    const auto direct = helper.guest().socket(5000);

    std::vector<double> upDirect, downDirect, upHelper, downHelper, healthMs;
    for (int round = 0; round < rounds; ++round) {
        const Rates straight = moveBody(direct, payload);
        upDirect.push_back(straight.upMBps);
        downDirect.push_back(straight.downMBps);

        // "/health" asked again and again, one at a time, while the body moves through the helper.
        std::atomic<bool> moving{true};
        std::vector<double> probes;
        bool healthFailed = false;
        std::thread prober([&] {
            do {
                const double ms = health(automation);
                healthFailed = healthFailed || ms < 0;
                probes.push_back(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } while (moving);
        });
        Rates through;
        try {
            through = moveBody(automation, payload);
        } catch (...) {
            moving = false;
            prober.join();
            throw;
        }
        moving = false;
        prober.join();
        if (healthFailed)
            throw std::runtime_error("/health failed while a body moved");
        upHelper.push_back(through.upMBps);
        downHelper.push_back(through.downMBps);
        healthMs.insert(healthMs.end(), probes.begin(), probes.end());
    }

    std::printf("AutomationBodyBench: %llu MiB, %d rounds, %d cores; every byte read back checked\n",
                static_cast<unsigned long long>(mebibytes), rounds, int(std::thread::hardware_concurrency()));
    const auto print = [](const char* name, const std::vector<double>& values, const char* unit) {
        std::printf("  %-44s median %8.1f %s   min %8.1f   max %8.1f\n", name, median(values), unit,
                    *std::min_element(values.begin(), values.end()),
                    *std::max_element(values.begin(), values.end()));
    };
    print("POST straight to the guest (anchor)", upDirect, "MB/s");
    print("POST through the helper", upHelper, "MB/s");
    print("GET straight to the guest (anchor)", downDirect, "MB/s");
    print("GET through the helper", downHelper, "MB/s");
    std::printf("  /health while bodies move: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                healthMs.size(), percentile(healthMs, 0.5), percentile(healthMs, 0.99),
                *std::max_element(healthMs.begin(), healthMs.end()));
    figure("automationBody.up.overDirect", median(upHelper) / median(upDirect));
    figure("automationBody.down.overDirect", median(downHelper) / median(downDirect));
    figure("automationBody.health.p99.ms", percentile(healthMs, 0.99));
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "AutomationBodyBench: %s\n", error.what());
    return 1;
}
