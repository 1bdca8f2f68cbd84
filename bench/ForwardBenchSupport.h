#pragma once
// Sockets for the forwarding benchmarks: a bulk server "in the guest", endpoints to reach it
// (straight, through a relay, through the guest's tunnel), throughput each way with every byte
// checked at the far end against a seeded pseudo-random stream.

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
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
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

// A figure for bench/run-all, on a line of its own: "= <key> <value>".
inline void figure(const std::string& key, double value) {
    std::printf("= %s %.4f\n", key.c_str(), value);
}

// A seeded pseudo-random byte stream that a sender writes and a receiver checks, in pieces of
// any size: 64 KiB blocks of one fixed random table, each block XORed with a key drawn from the
// seed and the block's index. Bytes that are lost, repeated, shifted or crossed with another
// connection's (another seed) differ from it, and making or checking it is about one pass over
// memory, so that it does not cap what it measures (patternCeiling says how fast it is here).
class PatternStream {
public:
    static constexpr std::size_t blockBytes = 64 * 1024;

    explicit PatternStream(std::uint64_t seed) : m_seed(seed) {}

    std::uint64_t position() const { return m_position; }

    // The next `size` bytes of the stream.
    void fill(char* data, std::size_t size) {
        walk(size, [&](std::size_t done, const unsigned char* table, std::size_t count, std::uint64_t key) {
            char* out = data + done;
            std::size_t i = 0;
            for (; i + 8 <= count; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, table + i, 8);
                word ^= key;
                std::memcpy(out + i, &word, 8);
            }
            for (; i < count; ++i)
                out[i] = char(table[i] ^ std::uint8_t(std::rotr(key, int(8 * (i % 8)))));
        });
    }

    // Whether `data` holds the next `size` bytes of the stream. After a mismatch the position is
    // that of the first byte that differs.
    bool check(const char* data, std::size_t size) {
        bool intact = true;
        walk(size, [&](std::size_t done, const unsigned char* table, std::size_t count, std::uint64_t key) {
            if (!intact)
                return;
            const char* in = data + done;
            std::uint64_t difference = 0;
            std::size_t i = 0;
            for (; i + 8 <= count; i += 8) {
                std::uint64_t got, expected;
                std::memcpy(&got, in + i, 8);
                std::memcpy(&expected, table + i, 8);
                difference |= got ^ expected ^ key;
            }
            for (std::size_t k = i; k < count; ++k)
                difference |= std::uint8_t(in[k]) ^ table[k] ^ std::uint8_t(std::rotr(key, int(8 * (k % 8))));
            if (difference != 0) {
                intact = false;
                m_firstDifference = m_position - count + firstDifference(in, table, count, key);
            }
        });
        if (!intact)
            m_position = m_firstDifference;
        return intact;
    }

private:
    // The stream's bytes j of a block are table[j] ^ byte (j % 8) of the block's key; a piece that
    // starts at offset o of its block therefore sees the key rotated by o % 8 bytes.
    template <typename Piece>
    void walk(std::size_t size, const Piece& piece) {
        const auto& bytes = table();
        for (std::size_t done = 0; done < size;) {
            const std::uint64_t block = m_position / blockBytes;
            const std::size_t offset = std::size_t(m_position % blockBytes);
            const std::size_t count = std::min(size - done, blockBytes - offset);
            m_position += count;
            piece(done, bytes.data() + offset, count, std::rotr(key(block), int(8 * (offset % 8))));
            done += count;
        }
    }
    static std::size_t firstDifference(const char* in, const unsigned char* table, std::size_t count,
                                       std::uint64_t key) {
        for (std::size_t k = 0; k < count; ++k)
            if ((std::uint8_t(in[k]) ^ table[k]) != std::uint8_t(std::rotr(key, int(8 * (k % 8)))))
                return k;
        return count;
    }
    std::uint64_t key(std::uint64_t block) const {
        // splitmix64: neighbouring blocks and neighbouring seeds get unrelated keys.
        std::uint64_t z = m_seed * 0x9E3779B97F4A7C15ULL + block + 0x632BE59BD9B4E019ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    static const std::array<unsigned char, blockBytes>& table() {
        static const auto bytes = [] {
            std::array<unsigned char, blockBytes> made{};
            std::mt19937_64 random(20261215);
            for (std::size_t i = 0; i < made.size(); i += 8) {
                const std::uint64_t word = random();
                std::memcpy(made.data() + i, &word, 8);
            }
            return made;
        }();
        return bytes;
    }

    std::uint64_t m_seed;
    std::uint64_t m_position = 0;
    std::uint64_t m_firstDifference = 0;
};

// A seed no other connection of this run uses.
inline std::uint64_t nextSeed() {
    static std::atomic<std::uint64_t> next{std::random_device{}()};
    return next.fetch_add(1);
}

// MB/s at which one thread makes, and checks, the stream here in the benchmarks' buffers: the
// most one connection's figure could show before the check itself would cap it.
inline std::pair<double, double> patternCeiling() {
    std::vector<char> buffer(bufferSize);
    constexpr std::uint64_t total = 1ULL << 30;
    PatternStream writer(1), reader(1);
    double fillSeconds = 0, checkSeconds = 0;
    for (std::uint64_t done = 0; done < total; done += buffer.size()) {
        const auto started = std::chrono::steady_clock::now();
        writer.fill(buffer.data(), buffer.size());
        const auto filled = std::chrono::steady_clock::now();
        if (!reader.check(buffer.data(), buffer.size()))
            throw std::runtime_error("the byte checker rejects its own stream");
        checkSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count();
        fillSeconds += std::chrono::duration<double>(filled - started).count();
    }
    return {double(total) / fillSeconds / 1e6, double(total) / checkSeconds / 1e6};
}

// Prints the checker's ceiling, for the reader to set beside the figures.
inline void printPatternCeiling() {
    const auto [fill, check] = patternCeiling();
    std::printf(
        "Byte check: a seeded pseudo-random stream, made at %.0f MB/s and checked at %.0f MB/s by one "
        "thread here\n",
        fill, check);
    figure("pattern.check.MBps", check);
}

// A bulk server "in the guest": "U" and a seed (8 bytes), then the seed's stream until end of
// stream, answered with the count of bytes (8) and whether each was the stream's (1); "D", a seed
// and a count (8 bytes each) answered with that many bytes of the seed's stream.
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
        std::vector<char> buffer(bufferSize);
        char mode = 0;
        std::uint64_t seed = 0;
        if (!readExactly(fd, &mode, 1) || !readExactly(fd, reinterpret_cast<char*>(&seed), sizeof seed)) {
            ::close(fd);
            return;
        }
        PatternStream stream(seed);
        if (mode == 'U') {
            std::uint64_t total = 0;
            bool intact = true;
            for (;;) {
                const auto count = ::read(fd, buffer.data(), buffer.size());
                if (count <= 0)
                    break;
                total += std::uint64_t(count);
                intact = intact && stream.check(buffer.data(), std::size_t(count));
            }
            char answer[9];
            std::memcpy(answer, &total, sizeof total);
            answer[8] = intact ? 1 : 0;
            writeAll(fd, answer, sizeof answer);
        } else if (mode == 'D') {
            std::uint64_t total = 0;
            readExactly(fd, reinterpret_cast<char*>(&total), sizeof(total));
            while (total > 0) {
                const auto slice = std::min<std::uint64_t>(total, buffer.size());
                stream.fill(buffer.data(), slice);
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
                // The send buffer the helper's relay gives its end of this channel: with the
                // kernel's default (about 200 KiB) the client here, not the tunnel, would set
                // the pace host → guest.
                const int sendBuffer = 2 << 20;
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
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

// MB/s of one connection moving `bytes` host → guest ("U") or guest → host ("D"), every byte
// checked at the far end; throws when one differs.
inline double throughput(const Endpoint& endpoint, char mode, std::uint64_t bytes) {
    const int fd = endpoint.open();
    if (fd < 0)
        throw std::runtime_error(std::string("cannot connect to ") + endpoint.name);
    std::vector<char> buffer(bufferSize);
    const std::uint64_t seed = nextSeed();
    PatternStream stream(seed);
    const auto started = Clock::now();
    char head[17] = {mode};
    std::memcpy(head + 1, &seed, sizeof seed);
    std::memcpy(head + 9, &bytes, sizeof bytes);
    writeAll(fd, head, mode == 'U' ? 9 : 17);
    if (mode == 'U') {
        for (std::uint64_t left = bytes; left > 0;) {
            const auto slice = std::min<std::uint64_t>(left, buffer.size());
            stream.fill(buffer.data(), slice);
            if (!writeAll(fd, buffer.data(), slice))
                break;
            left -= slice;
        }
        ::shutdown(fd, SHUT_WR);
        char answer[9] = {};
        std::uint64_t received = 0;
        const bool answered = readExactly(fd, answer, sizeof answer);
        std::memcpy(&received, answer, sizeof received);
        if (!answered || received != bytes || answer[8] != 1)
            throw std::runtime_error(std::string(endpoint.name) + ": the server received " +
                                     std::to_string(received) + " of " + std::to_string(bytes) + " bytes" +
                                     (answered && answer[8] != 1 ? ", not all of them as sent" : ""));
    } else {
        std::uint64_t received = 0;
        for (;;) {
            const auto count = ::read(fd, buffer.data(), buffer.size());
            if (count <= 0)
                break;
            received += std::uint64_t(count);
            if (!stream.check(buffer.data(), std::size_t(count)))
                throw std::runtime_error(std::string(endpoint.name) + ": byte " +
                                         std::to_string(stream.position()) + " differs from what was sent");
        }
        if (received != bytes)
            throw std::runtime_error(std::string(endpoint.name) + ": received " + std::to_string(received) +
                                     " of " + std::to_string(bytes) + " bytes");
    }
    const double elapsed = seconds(Clock::now() - started);
    ::close(fd);
    return double(bytes) / elapsed / 1e6;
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
        std::printf("  %-40s host→guest %8.0f MB/s (%.2f×)   guest→host %8.0f MB/s (%.2f×)\n",
                    endpoints[i].name, figures[i].first, up, figures[i].second, down);
        if (i > 0 && !endpoints[i].key.empty()) {
            figure(endpoints[i].key + "." + std::to_string(connections) + ".up", up);
            figure(endpoints[i].key + "." + std::to_string(connections) + ".down", down);
        }
    }
}

// The first endpoint is the anchor: its figures, when it has a key, are MB/s; the others' are
// ratios to it.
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
        std::printf("  %-40s host→guest %8.0f MB/s (%.2f× direct)   guest→host %8.0f MB/s (%.2f× direct)\n",
                    endpoints[i].name, figures[i].first, up, figures[i].second, down);
        if (i == 0 && !endpoints[i].key.empty()) {
            figure(endpoints[i].key + ".1.up.MBps", figures[i].first);
            figure(endpoints[i].key + ".1.down.MBps", figures[i].second);
        } else if (!endpoints[i].key.empty()) {
            figure(endpoints[i].key + ".1.up", up);
            figure(endpoints[i].key + ".1.down", down);
        }
    }
}

}  // namespace pelko::bench
