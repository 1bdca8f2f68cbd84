#pragma once
// Sockets for the forwarding benchmarks: a bulk server "in the guest", endpoints to reach it
// (straight, through a relay, through the guest's tunnel), one-connection throughput each way
// with the bytes counted at the far end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelko::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t bufferSize = 256 * 1024;

inline double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

inline double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

inline pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments.front());
    return pid;
}

inline void finish(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Finishes a spawned process when it goes, however the run ends.
class FinishedWithScope {
public:
    explicit FinishedWithScope(pid_t pid) : m_pid(pid) {}
    ~FinishedWithScope() { finish(m_pid); }
    FinishedWithScope(const FinishedWithScope&) = delete;
    FinishedWithScope& operator=(const FinishedWithScope&) = delete;

private:
    pid_t m_pid;
};

inline sockaddr_in addressOf(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

inline int listenOn(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    const auto address = addressOf(host, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4096) != 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    return fd;
}

inline std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

inline std::uint16_t freeHostPort() {
    const int fd = listenOn("127.0.0.1", 0);
    const auto port = portOf(fd);
    ::close(fd);
    return port;
}

inline int connectTo(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    const auto address = addressOf(host, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto count = ::send(fd, data, size, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data += count;
        size -= std::size_t(count);
    }
    return true;
}

inline bool readExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const auto count = ::read(fd, data, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data += count;
        size -= std::size_t(count);
    }
    return true;
}

// A bulk server "in the guest": "U" then bytes until end of stream, answered with the count (8
// bytes); "D" and a count (8 bytes) answered with that many bytes.
class BulkServer {
public:
    explicit BulkServer(const std::string& address, std::uint16_t port = 0)
        : m_fd(listenOn(address, port)), m_port(portOf(m_fd)) {
        m_thread = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    return;
                std::thread(serve, connection).detach();
            }
        });
    }
    ~BulkServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::uint16_t port() const { return m_port; }

private:
    static void serve(int fd) {
        std::vector<char> buffer(bufferSize, 'x');
        char mode = 0;
        if (readExactly(fd, &mode, 1) && mode == 'U') {
            std::uint64_t total = 0;
            for (;;) {
                const auto count = ::read(fd, buffer.data(), buffer.size());
                if (count <= 0)
                    break;
                total += std::uint64_t(count);
            }
            writeAll(fd, reinterpret_cast<const char*>(&total), sizeof(total));
        } else if (mode == 'D') {
            std::uint64_t total = 0;
            readExactly(fd, reinterpret_cast<char*>(&total), sizeof(total));
            while (total > 0) {
                const auto slice = std::min<std::uint64_t>(total, buffer.size());
                if (!writeAll(fd, buffer.data(), slice))
                    break;
                total -= slice;
            }
        }
        ::close(fd);
    }

    int m_fd;
    std::uint16_t m_port;
    std::thread m_thread;
};

struct Endpoint {
    const char* name;
    // A connected socket to the server, or -1.
    std::function<int()> open;
    // Names its ratios to the anchor for bench/run-all; none for the anchor itself.
    std::string key = {};
};

inline Endpoint tcp(const char* name, std::string host, std::uint16_t port, std::string key = {}) {
    return {name, [host, port] { return connectTo(host, port); }, std::move(key)};
}

// Straight into the guest's tunnel on its vsock socket: the ceiling the guest's own relay sets.
inline Endpoint tunnel(const char* name, std::filesystem::path socketPath, std::uint16_t port) {
    return {name, [socketPath, port] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
                const std::string command = "CONNECT " + std::to_string(port) + "\r\n";
                char answer[4];
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
                    !writeAll(fd, command.data(), command.size()) ||
                    !readExactly(fd, answer, sizeof(answer)) || std::string(answer, 4) != "OK\r\n") {
                    ::close(fd);
                    return -1;
                }
                return fd;
            }};
}

// MB/s of one connection moving `bytes` host → guest ("U") or guest → host ("D").
inline double throughput(const Endpoint& endpoint, char mode, std::uint64_t bytes) {
    const int fd = endpoint.open();
    if (fd < 0)
        throw std::runtime_error(std::string("cannot connect to ") + endpoint.name);
    std::vector<char> buffer(bufferSize, 'y');
    const auto started = Clock::now();
    writeAll(fd, &mode, 1);
    if (mode == 'U') {
        for (std::uint64_t left = bytes; left > 0;) {
            const auto slice = std::min<std::uint64_t>(left, buffer.size());
            writeAll(fd, buffer.data(), slice);
            left -= slice;
        }
        ::shutdown(fd, SHUT_WR);
        std::uint64_t received = 0;
        readExactly(fd, reinterpret_cast<char*>(&received), sizeof(received));
        if (received != bytes)
            throw std::runtime_error(std::string(endpoint.name) + ": the server counted " +
                                     std::to_string(received));
    } else {
        writeAll(fd, reinterpret_cast<const char*>(&bytes), sizeof(bytes));
        std::uint64_t received = 0;
        for (;;) {
            const auto count = ::read(fd, buffer.data(), buffer.size());
            if (count <= 0)
                break;
            received += std::uint64_t(count);
        }
        if (received != bytes)
            throw std::runtime_error(std::string(endpoint.name) + ": received " + std::to_string(received));
    }
    const double elapsed = seconds(Clock::now() - started);
    ::close(fd);
    return double(bytes) / elapsed / 1e6;
}

// A figure for bench/run-all, on a line of its own: "= <key> <value>".
inline void figure(const std::string& key, double value) {
    std::printf("= %s %.4f\n", key.c_str(), value);
}

// MB/s of `connections` connections at once, each moving `bytes` the same way, every byte counted
// at the far end.
inline double parallelThroughput(const Endpoint& endpoint, char mode, int connections, std::uint64_t bytes) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    const auto started = Clock::now();
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&] {
            try {
                throughput(endpoint, mode, bytes);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
                ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    if (failures > 0)
        throw std::runtime_error(std::string(endpoint.name) + ": " + std::to_string(failures.load()) +
                                 " connections failed");
    return double(bytes) * connections / seconds(Clock::now() - started) / 1e6;
}

// The first endpoint is the anchor the others are compared with; `key` names their figures.
inline void parallel(const std::vector<Endpoint>& endpoints, int connections, std::uint64_t bytesEach) {
    std::printf("%d connections at once, %llu MiB each way each\n", connections,
                static_cast<unsigned long long>(bytesEach >> 20));
    std::vector<std::pair<double, double>> figures;
    for (const auto& endpoint : endpoints)
        figures.emplace_back(parallelThroughput(endpoint, 'U', connections, bytesEach),
                             parallelThroughput(endpoint, 'D', connections, bytesEach));
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const double up = figures[i].first / figures[0].first;
        const double down = figures[i].second / figures[0].second;
        std::printf("  %-34s host→guest %8.0f MB/s (%.2f×)   guest→host %8.0f MB/s (%.2f×)\n",
                    endpoints[i].name, figures[i].first, up, figures[i].second, down);
        if (!endpoints[i].key.empty()) {
            figure(endpoints[i].key + "." + std::to_string(connections) + ".up", up);
            figure(endpoints[i].key + "." + std::to_string(connections) + ".down", down);
        }
    }
}

inline void bulk(const std::vector<Endpoint>& endpoints, std::uint64_t bytes) {
    std::printf("Bulk throughput of one connection, %llu MiB each way (best of 3)\n",
                static_cast<unsigned long long>(bytes >> 20));
    std::vector<std::pair<double, double>> figures;
    for (const auto& endpoint : endpoints) {
        double up = 0, down = 0;
        for (int round = 0; round < 3; ++round) {
            up = std::max(up, throughput(endpoint, 'U', bytes));
            down = std::max(down, throughput(endpoint, 'D', bytes));
        }
        figures.emplace_back(up, down);
    }
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const double up = figures[i].first / figures[0].first;
        const double down = figures[i].second / figures[0].second;
        std::printf("  %-34s host→guest %8.0f MB/s (%.2f× direct)   guest→host %8.0f MB/s (%.2f× direct)\n",
                    endpoints[i].name, figures[i].first, up, figures[i].second, down);
        if (!endpoints[i].key.empty()) {
            figure(endpoints[i].key + ".1.up", up);
            figure(endpoints[i].key + ".1.down", down);
        }
    }
}

}  // namespace pelko::bench
