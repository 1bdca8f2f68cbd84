// Times the guest connection against socat doing the same work in the same run: the request
// round trip to the agent (connect, request, reply, close; p50 and p99) against the same request
// through a persistent socat relay and directly on one thread (the floor the guest sets); the
// streamed upload of a 1 GiB file into the agent's port 5000 (with the peak memory it took)
// against `socat -b 262144` sending the same request; and pipeBidirectional relaying between two
// socket pairs against `socat -b 262144`. Every reply, stored file and relayed byte is checked;
// the bench exits with 1 when one differs. The guest is `pelkovm-guest run` started directly,
// reached through the socket device a machine gives its guest. Usage: GuestConnectionBench
// [REQUESTS] [UPLOAD-MiB] [RELAY-MiB]; the files go to a temporary folder in /tmp.
#include "bench/ForwardBenchSupport.h"
#include "bench/SimulatedGuest.h"
#include "helper/guest/AsyncVSockIO.h"
#include "helper/guest/BlockingVSockChannel.h"
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PipeBidirectional.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/DescriptorIO.h"
#include "platform/virt/GuestControl.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/GuestSocketDevice.h"
#include "platform/virt/RuntimeFolder.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fcntl.h>
#include <pwd.h>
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
#include <fstream>
#include <future>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; `spawn` passes it on, so a child gets this
// process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace pelko;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// A child process with its standard input and output as pipes, and extra descriptors at 3, 4, …
struct Child {
    pid_t pid = -1;
    // The parent's ends: it writes to `in` and reads from `out`. Both stay -1 when `spawn` ran
    // without pipes, and the child then shares this process's standard input and output.
    int in = -1;
    int out = -1;
};

// Looks the program up in PATH and throws when it cannot be started. The caller has to reap the
// child with `wait` and close the pipe ends it was given.
Child spawn(const std::vector<std::string>& arguments, const std::vector<int>& inherited = {},
            bool pipes = true) {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        ::pipe2(input, O_CLOEXEC);
        ::pipe2(output, O_CLOEXEC);
        // The copies made by dup2 lose close-on-exec while the originals keep it, so the started
        // program holds each pipe end only as its standard input or output.
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    }
    // The position in `inherited` decides the number in the child: {x, y} arrive as 3 and 4, which
    // is how `relay` can name them "FD:3" and "FD:4" for socat.
    for (std::size_t i = 0; i < inherited.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, inherited[i], static_cast<int>(3 + i));
    // These pointers refer into `arguments`, which outlives the call; the list has to end with a
    // null pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments.front());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. A write end of the output pipe left open here would keep a
    // reader of `out` from ever seeing the end.
    if (pipes) {
        ::close(input[0]);
        ::close(output[1]);
        child.in = input[1];
        child.out = output[0];
    }
    return child;
}

// Blocks until the child ends and returns the raw wait status, to be read with WIFEXITED and
// WEXITSTATUS, not as an exit code.
int wait(const Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return status;
}

void printPercentiles(const char* name, std::vector<double> microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    // The index is cut to a whole number, without interpolation: of 10000 samples, p50 is index
    // 4999 (from 4999.5) and p99 is index 9899 (from 9899.01) of the sorted list. There must be at
    // least one sample.
    const auto at = [&](double q) { return microseconds[std::size_t(q * double(microseconds.size() - 1))]; };
    std::printf("  %-28s p50 %8.1f µs   p99 %8.1f µs   (%zu requests)\n", name, at(0.5), at(0.99),
                microseconds.size());
}

void roundTrips(const bench::SimulatedGuest& guest, const fs::path& folder, int count) {
    std::printf("Request round trip (GET /api/v1/files: connect, request, reply, close)\n");
    auto client = guest.client();
    std::vector<double> ours;
    int left = count;
    auto started = Clock::now();
    // Each reply's callback starts the next request, so one is in flight at a time and a single
    // `started` serves them all. It is a std::function because the lambda has to call itself.
    std::function<void()> next = [&] {
        started = Clock::now();
        client->listFiles([&](auto result) {
            ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
            if (!result.ok()) {
                std::fprintf(stderr, "request failed: %s\n", result.errorMessage().c_str());
                QCoreApplication::exit(1);
            } else if (--left > 0) {
                next();
            } else {
                QCoreApplication::exit(0);
            }
        });
    };
    next();
    // Blocks until a callback calls exit, which keeps the locals captured by reference alive while
    // requests are running.
    QCoreApplication::exec();
    printPercentiles("PelkoClient", ours);

    // "Connection: close" makes the server close after its reply; `exchange` depends on that,
    // since it reads up to the end of the stream.
    const std::string request = "GET /api/v1/files HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // One exchange as curl does it: connect, write, half-close, read until the server closes.
    const auto exchange = [&](const fs::path& socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of the array, so the path
        // always stays null-terminated.
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot connect to " + socket.string());
        }
        platform::DescriptorIO::writeAll(fd, request);
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        platform::DescriptorIO::readToEnd(fd, reply);
        ::close(fd);
        // A search from position 0 backwards can match only at the very start, so an empty reply
        // is refused just like one with another status.
        if (reply.rfind("HTTP/1.1 200", 0) != 0)
            throw std::runtime_error("a request through " + socket.string() + " failed");
        return reply;
    };
    const auto bodyOf = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
    // The reference body for both loops below. Only bodies are compared, so a difference in the
    // headers does not count.
    const std::string expected = bodyOf(exchange(guest.socket(5000)));

    // One socat process for the whole run, forking for each connection as a relay does.
    const fs::path relaySocket = folder / "relay.sock";
    const Child relay = spawn({"socat", "-b", "262144", "UNIX-LISTEN:" + relaySocket.string() + ",fork",
                               "UNIX-CONNECT:" + guest.socket(5000).string()},
                              {}, false);
    // The socket appears some time after socat was started; measuring before it accepts would make
    // the first `exchange` throw.
    while (!platform::guestSocketAccepts(relaySocket))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<double> theirs;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const std::string reply = exchange(relaySocket);
        // The clock is read before the comparison, so checking the body is not part of the time.
        theirs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (bodyOf(reply) != expected)
            throw std::runtime_error("a reply through socat differs from the guest's answer");
    }
    ::kill(relay.pid, SIGTERM);
    // Reaps the listener just told to stop, so it neither lingers as a zombie nor runs beside the
    // direct measurement.
    wait(relay);
    printPercentiles("socat -b 262144 relay", theirs);

    // The same exchange on the calling thread, without queues: what the guest alone takes.
    std::vector<double> direct;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const std::string reply = exchange(guest.socket(5000));
        direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (bodyOf(reply) != expected)
            throw std::runtime_error("a direct reply differs from the first");
    }
    printPercentiles("direct, one thread", direct);
}

// The current resident memory, from a line such as "VmRSS:   20480 kB": the first 6 characters are
// the label, and stol skips the blanks and stops before the unit, giving 20480. It is 0 when there
// is no such line.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Throws unless both files hold the same bytes.
void checkSameFile(const fs::path& stored, const fs::path& sent) {
    std::ifstream a(stored, std::ios::binary), b(sent, std::ios::binary);
    std::vector<char> left(1 << 20), right(1 << 20);
    // The last read comes up short, which sets the end and failure flags and ends the loop after
    // its bytes were compared. A file of exactly 3 MiB takes a fourth read of 0 bytes; a file
    // longer than the other shows as a differing count.
    while (a && b) {
        a.read(left.data(), std::streamsize(left.size()));
        b.read(right.data(), std::streamsize(right.size()));
        if (a.gcount() != b.gcount() || std::memcmp(left.data(), right.data(), std::size_t(a.gcount())) != 0)
            throw std::runtime_error(stored.string() + " differs from the file sent");
    }
    // A file that could not be opened never enters the loop and has no end flag, so it is caught
    // here instead of passing as equal.
    if (!a.eof() || !b.eof())
        throw std::runtime_error(stored.string() + " cannot be read to its end");
}

void upload(const bench::SimulatedGuest& guest, const fs::path& folder, const fs::path& root,
            std::uint64_t bytes) {
    std::printf("Upload of %.0f MiB into port 5000\n", double(bytes) / (1 << 20));
    const fs::path file = folder / "payload.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        // The start value is fixed, so each run sends the same bytes. It must not be zero: the
        // shifts and XORs below would then yield only zeros.
        std::uint64_t state = 88172645463325252ull;
        // Whole blocks of 1 MiB are written, so `bytes` has to be a multiple of that for the file
        // to match the Content-Length sent later; `main` ensures it by shifting a MiB count.
        for (std::uint64_t written = 0; written < bytes; written += block.size()) {
            for (char& c : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                c = static_cast<char>(state);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // The guest's home is named after the user who runs it, whatever the environment says.
    const passwd* user = ::getpwuid(::getuid());
    const fs::path downloads =
        root / "Users" / (user && user->pw_name ? user->pw_name : "user") / "Downloads";
    auto client = guest.client();
    const long before = residentKiB();
    std::atomic<long> peak{before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            // Only this thread writes `peak` once it runs, so a separate load and store lose no
            // update. A rise that falls between two samples, 5 ms apart, is not seen.
            peak = std::max(peak.load(), residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::promise<platform::Result<std::string>> done;
    const auto start = Clock::now();
    client->sendFile(file, "ours.bin", std::nullopt, false, std::nullopt, {},
                     [&](platform::Result<std::string> result) { done.set_value(std::move(result)); });
    // This thread waits without running an event loop, so the callback has to arrive on another
    // thread; otherwise the wait would not end.
    const auto stored = done.get_future().get();
    const double ourSeconds = seconds(Clock::now() - start);
    // The sampler is stopped and joined before the result is checked: `peak` is then final, and a
    // throw cannot destroy a thread that is still joinable, which would terminate the program.
    sampling = false;
    sampler.join();
    if (!stored.ok())
        throw std::runtime_error("the upload failed: " + stored.errorMessage());
    std::printf("  %-28s %7.3f s  %8.1f MiB/s   peak memory +%ld KiB\n", "PelkoClient.sendFile", ourSeconds,
                double(bytes) / (1 << 20) / ourSeconds, peak - before);
    checkSameFile(downloads / "ours.bin", file);
    fs::remove(downloads / "ours.bin");

    // socat sends the same request, head and body, from one file; it is done when the guest has
    // the whole file in place, as the client is done when the guest confirmed it.
    const fs::path request = folder / "request.bin";
    {
        std::ofstream out(request, std::ios::binary);
        out << "POST /api/v1/files/receive HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
               "Content-Type: application/octet-stream\r\nX-Filename: theirs.bin\r\nContent-Length: "
            << bytes << "\r\n\r\n";
        std::ifstream in(file, std::ios::binary);
        out << in.rdbuf();
    }
    const auto socatStart = Clock::now();
    // With -u socat copies only from the file to the socket and does not pass the guest's reply
    // back.
    const Child socat = spawn({"socat", "-b", "262144", "-u", "FILE:" + request.string(),
                               "UNIX-CONNECT:" + guest.socket(5000).string()},
                              {}, false);
    wait(socat);
    std::error_code error;
    // While the file does not exist, file_size sets `error` and returns the largest value, so the
    // loop goes on; a successful call clears `error` again.
    while (fs::file_size(downloads / "theirs.bin", error) != bytes || error)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double theirSeconds = seconds(Clock::now() - socatStart);
    std::printf("  %-28s %7.3f s  %8.1f MiB/s\n", "socat -b 262144 -u", theirSeconds,
                double(bytes) / (1 << 20) / theirSeconds);
    // Both sent the same number of bytes, so the inverse ratio of the times is the ratio of
    // throughputs: 2 s for socat against 1 s for the client gives 2.00, and above 1 the client is
    // faster.
    std::printf("  ratio (ours / socat throughput) %.2f; both stored files hold the bytes sent\n",
                theirSeconds / ourSeconds);
    checkSameFile(downloads / "theirs.bin", file);
    fs::remove(downloads / "theirs.bin");
    fs::remove(request);
    fs::remove(file);
}

// Writes `bytes` of a seeded stream into one end and reads them out of the other, through whatever
// relays between, checking each; throws when one differs.
double relayThroughput(int source, int sink, std::uint64_t bytes) {
    // Both ends generate the stream from this one seed, so the receiver can check each byte
    // without the data being kept or shared.
    const std::uint64_t seed = bench::nextSeed();
    const auto start = Clock::now();
    // Writing needs a thread of its own: the socket buffers are small beside `bytes`, so a single
    // thread would block in the write with nobody reading.
    std::thread producer([source, bytes, seed] {
        bench::PatternStream stream(seed);
        std::vector<char> block(1 << 20);
        for (std::uint64_t sent = 0; sent < bytes; sent += block.size()) {
            stream.fill(block.data(), block.size());
            // A failed write ends the stream early; the shutdown below still lets the reader
            // finish, and the shortfall shows in the count of received bytes.
            if (platform::DescriptorIO::writeAll(source, std::string_view(block.data(), block.size())) != 0)
                break;
        }
        ::shutdown(source, SHUT_WR);
    });
    bench::PatternStream stream(seed);
    std::vector<char> buffer(1 << 20);
    std::uint64_t received = 0;
    bool intact = true;
    for (ssize_t count; (count = platform::DescriptorIO::readSome(sink, buffer.data(), buffer.size())) > 0;) {
        received += std::uint64_t(count);
        // After the first difference `check` is no longer called, so the position reported stays
        // near it. Reading goes on all the same, which keeps the producer from blocking before the
        // join.
        intact = intact && stream.check(buffer.data(), std::size_t(count));
    }
    producer.join();
    if (!intact)
        throw std::runtime_error("the relay changed byte " + std::to_string(stream.position()));
    if (received != bytes)
        throw std::runtime_error("the relay lost bytes");
    return double(bytes) / (1 << 20) / seconds(Clock::now() - start);
}

// The bytes travel a[0], a[1], relay, b[0], b[1]: the bench holds the two outer ends and the relay
// works on the two inner ones. An end given away is set to -1, which the destructor skips.
struct Pairs {
    int a[2];
    int b[2];
    Pairs() {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a);
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b);
    }
    ~Pairs() {
        for (int fd : {a[0], a[1], b[0], b[1]})
            if (fd >= 0)
                ::close(fd);
    }
};

void relay(std::uint64_t bytes) {
    std::printf("Relaying %.0f MiB between two socket pairs\n", double(bytes) / (1 << 20));
    {
        Pairs pairs;
        helper::AsyncVSockIO host(pairs.a[1], false);
        helper::BlockingVSockChannel guest(pairs.b[0], false);
        // The async policy is needed: a deferred task would start only at `get`, while
        // `relayThroughput` would already be waiting for bytes nobody relays.
        auto piping = std::async(std::launch::async, [&] { helper::pipeBidirectional(host, guest); });
        const double ours = relayThroughput(pairs.a[0], pairs.b[1], bytes);
        ::shutdown(pairs.b[1], SHUT_WR);
        // Closing the sending side of b[1] ended the otherwise unused return direction, so both
        // directions are finished. `get` also rethrows what the relay threw.
        piping.get();
        std::printf("  %-28s %8.1f MiB/s\n", "pipeBidirectional", ours);
    }
    {
        const char* buffer = "262144";
        Pairs pairs;
        // The child receives the inner ends as 3 and 4. The parent's copies are closed right
        // after, so socat alone holds them and its exit really closes them.
        const Child socat = spawn({"socat", "-b", buffer, "FD:3", "FD:4"}, {pairs.a[1], pairs.b[0]}, false);
        ::close(std::exchange(pairs.a[1], -1));
        ::close(std::exchange(pairs.b[0], -1));
        const double theirs = relayThroughput(pairs.a[0], pairs.b[1], bytes);
        ::shutdown(pairs.b[1], SHUT_WR);
        wait(socat);
        std::printf("  socat -b %-19s %8.1f MiB/s\n", buffer, theirs);
    }
}

}  // namespace

// SIGPIPE is ignored first, so writing to a closed socket comes back as an error to handle instead
// of killing the bench.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    const int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::uint64_t uploadMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::uint64_t relayMiB = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8192;
    try {
        // Declared before the guest and so destroyed after it: the folder, which holds the guest's
        // root, is removed only once the `SimulatedGuest` is gone.
        QTemporaryDir folder(QDir::tempPath() + "/GuestConnectionBench-XXXXXX");
        const fs::path base = folder.path().toStdString();
        const fs::path root = base / "root";
        bench::SimulatedGuest guest(root);
        roundTrips(guest, base, requests);
        // The shift turns MiB into bytes: 1024 becomes 1073741824.
        upload(guest, base, root, uploadMiB << 20);
        relay(relayMiB << 20);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "GuestConnectionBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
