#pragma once
// A real PelkoVMHelper for the benchmarks: a private home with its XDG folders, an installed VM made
// there by quenby, and the helper run on it offscreen as the library application starts it, with
// its output read line by line as it comes, its guest found in the runtime folder, and its figures
// (CPU time, memory, threads, descriptors) read from /proc.

#include "bench/ForwardBenchSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "platform/files/DescriptorIO.h"
#include "platform/virt/GuestControl.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelko::bench {

// A program of the build, beside the running benchmark.
inline std::filesystem::path buildProgram(const std::string& name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// For a benchmark that runs the guest program of the build: points the machine layer at it (unless
// PELKOVM_GUEST_PROGRAM names another) and makes a private folder for its bundle under $TMPDIR
// (else /tmp), named "<prefix>-XXXXXX". Throws when the folder cannot be made.
inline std::filesystem::path prepareGuestBench(const std::string& prefix) {
    if (!std::getenv("PELKOVM_GUEST_PROGRAM"))
        ::setenv("PELKOVM_GUEST_PROGRAM", buildProgram("pelkovm-guest").c_str(), 1);
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary && *temporary ? temporary : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp: no folder can be made for " + pattern);
    return pattern;
}

// A field of /proc/<pid>/status in its own unit (kB for memory), or -1.
inline long statusField(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

inline int descriptorCount(pid_t pid) {
    std::error_code error;
    int count = 0;
    for (auto entry = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        ++count;
    return count;
}

// User plus system CPU seconds a process has used so far, all its threads together.
inline double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain.
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            user = std::stoull(field);
        else if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// A process's direct children, from every one of its threads.
inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (auto task = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
        std::ifstream list(task->path() / "children");
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    return children;
}

// A process and all its descendants.
inline std::vector<pid_t> processTree(pid_t pid) {
    std::vector<pid_t> tree{pid};
    for (std::size_t next = 0; next < tree.size(); ++next)
        for (const pid_t child : childrenOf(tree[next]))
            tree.push_back(child);
    return tree;
}

inline std::string commandLine(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

inline int connectToSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The health reply's time in ms, or -1 when it does not come as it should.
inline double health(const std::filesystem::path& socket) {
    const auto started = Clock::now();
    const int fd = connectToSocket(socket);
    const std::string request = "GET /health HTTP/1.1\r\n\r\n";
    std::string reply;
    if (fd < 0 || !writeAll(fd, request.data(), request.size()) ||
        platform::DescriptorIO::readToEnd(fd, reply) != 0)
        reply.clear();
    if (fd >= 0)
        ::close(fd);
    return reply.ends_with(R"({"status":"ok"})") ? microseconds(Clock::now() - started) / 1000 : -1;
}

// Runs a program to its end with its output in `log`; throws when it fails.
inline void runToEnd(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv, envp;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failed != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments.front() + " failed; see " + log.string());
}

// A private home for helpers: "home" with its VMs and XDG folders, "run" as the runtime folder.
// Removed with everything in it at the end.
class HelperHome {
public:
    HelperHome() {
        std::string pattern = "/tmp/pelko-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("no temporary folder");
        m_root = pattern;
        for (const char* folder : {"home/VMs", "home/.config", "home/.local/share", "run"})
            std::filesystem::create_directories(m_root / folder);
        std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all);
    }
    ~HelperHome() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    HelperHome(const HelperHome&) = delete;
    HelperHome& operator=(const HelperHome&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path log() const { return m_root / "tools.log"; }

    // This process's environment with the home's folders, on the offscreen platform.
    std::vector<std::string> environment() const {
        const std::map<std::string, std::string> replaced{
            {"HOME", (m_root / "home").string()},
            {"XDG_CONFIG_HOME", (m_root / "home/.config").string()},
            {"XDG_DATA_HOME", (m_root / "home/.local/share").string()},
            {"XDG_RUNTIME_DIR", (m_root / "run").string()},
            {"QT_QPA_PLATFORM", "offscreen"}};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (!replaced.contains(name) && name != "PELKOVM_SIMULATE_UNSUPPORTED_HOST")
                environment.push_back(text);
        }
        for (const auto& [name, value] : replaced)
            environment.push_back(name + "=" + value);
        return environment;
    }

    // "<home>/VMs/<name>.PelkoVM", created and installed by quenby from a small restore image,
    // with these port forwards saved in its "config.json".
    std::filesystem::path makeInstalledVM(const std::string& name,
                                          const std::vector<kit::PortForwardConfig>& forwards = {}) const {
        const auto image = m_root / "restore.ipsw";
        if (!std::filesystem::exists(image))
            runToEnd({buildProgram("pelkovm-restore-image").string(), image.string(), "--payload", "256K",
                      "--min-cpus", "1", "--min-memory", "1G"},
                     environment(), log());
        const std::string quenby = buildProgram("quenby").string();
        runToEnd({quenby, "create", name, "--restore-image", image.string(), "--cpus", "1", "--memory", "1G",
                  "--disk", "20G"},
                 environment(), log());
        runToEnd({quenby, "install", name}, environment(), log());
        const auto bundle = m_root / "home/VMs" / (name + ".PelkoVM");
        if (!forwards.empty()) {
            const kit::VMConfigStore store{kit::VMFileLayout(bundle)};
            auto config = store.load();
            config.portForwards = forwards;
            store.save(config);
        }
        return bundle;
    }

    // The automation socket of a running VM's helper.
    std::filesystem::path automationSocket(const std::string& name) const {
        return m_root / "home/.local/share/PelkoVM/api" / (name + ".PelkoVM.sock");
    }

private:
    std::filesystem::path m_root;
};

// The simulated guest a helper started, found through its runtime folder (named after its address).
struct HelperGuest {
    std::filesystem::path folder;
    std::string address;

    std::filesystem::path socket(std::uint32_t port) const {
        return folder / ("vsock-" + std::to_string(port) + ".sock");
    }
    nlohmann::json control(const nlohmann::json& request) const {
        return platform::sendGuestControlRequest(folder / "control.sock", request, std::chrono::seconds(10))
            .answer;
    }
};

// One PelkoVMHelper process, ended (SIGTERM, then SIGKILL) when this goes away. Its output lines are
// kept, each with the time it was read.
class HelperRun {
public:
    struct Line {
        Clock::time_point readAt;
        std::string text;
    };

    HelperRun(const HelperHome& home, const std::vector<std::string>& arguments,
              const std::filesystem::path& program = buildProgram("PelkoVMHelper"))
        : m_home(home) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv, envp;
        for (const auto& argument : all)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const auto environment = home.environment();
        for (const auto& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        m_started = Clock::now();
        const int failed = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (failed != 0) {
            ::close(ends[0]);
            throw std::runtime_error("cannot start " + program.string());
        }
        m_reader = std::thread([this, fd = ends[0]] { readLines(fd); });
    }
    ~HelperRun() {
        ::kill(m_pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_stopping = true;
        m_reader.join();
    }
    HelperRun(const HelperRun&) = delete;
    HelperRun& operator=(const HelperRun&) = delete;

    pid_t pid() const { return m_pid; }
    Clock::time_point started() const { return m_started; }

    // The first line from `from` on that `matches` accepts, waiting for it up to `timeout`; its
    // index is stored in `index` when given.
    std::optional<Line> waitForLine(const std::function<bool(const std::string&)>& matches,
                                    std::chrono::milliseconds timeout, std::size_t from = 0,
                                    std::size_t* index = nullptr) {
        std::unique_lock lock(m_mutex);
        const auto deadline = Clock::now() + timeout;
        for (std::size_t next = from;; ++next) {
            if (!m_changed.wait_until(lock, deadline, [&] { return next < m_lines.size() || m_ended; }))
                return std::nullopt;
            if (next >= m_lines.size())
                return std::nullopt;
            if (matches(m_lines[next].text)) {
                if (index)
                    *index = next;
                return m_lines[next];
            }
        }
    }
    std::size_t lineCount() {
        std::lock_guard lock(m_mutex);
        return m_lines.size();
    }
    // The last lines, for a failure's message.
    std::string tail(std::size_t count = 20) {
        std::lock_guard lock(m_mutex);
        std::string text;
        for (std::size_t i = m_lines.size() > count ? m_lines.size() - count : 0; i < m_lines.size(); ++i)
            text += "  | " + m_lines[i].text + "\n";
        return text;
    }

    // Waits until the helper's automation socket answers "/health"; throws after `timeout`.
    void waitForHealth(const std::string& vmName, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto socket = m_home.automationSocket(vmName);
        const auto deadline = Clock::now() + timeout;
        while (health(socket) < 0) {
            if (Clock::now() > deadline || ended())
                throw std::runtime_error("the helper's automation socket never answered:\n" + tail());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The guest this helper runs, once its control socket accepts; throws after `timeout`.
    HelperGuest guest(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto base = m_home.root() / "run/pelkovm";
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            std::error_code error;
            for (auto entry = std::filesystem::directory_iterator(base, error);
                 !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
                if (platform::guestSocketAccepts(entry->path() / "control.sock"))
                    return {entry->path(), entry->path().filename().string()};
            if (Clock::now() > deadline || ended())
                throw std::runtime_error("the helper's guest never came up:\n" + tail());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The guest program the helper runs (its child "pelkovm-guest run …"), or -1.
    pid_t guestPid() const {
        for (const pid_t child : childrenOf(m_pid))
            if (commandLine(child).find(" run ") != std::string::npos)
                return child;
        return -1;
    }

    bool ended() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

private:
    // Until the output ends, or the helper has ended and what it left running (its guest
    // shares the output) has not let go within a few seconds.
    void readLines(int fd) {
        std::string pending;
        char buffer[4096];
        std::optional<Clock::time_point> giveUpAt;
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) == 0) {
                if (m_stopping && !giveUpAt)
                    giveUpAt = Clock::now() + std::chrono::seconds(5);
                if (giveUpAt && Clock::now() > *giveUpAt)
                    break;
                continue;
            }
            const auto count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            const auto readAt = Clock::now();
            pending.append(buffer, std::size_t(count));
            std::lock_guard lock(m_mutex);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                m_lines.push_back({readAt, pending.substr(0, end)});
            m_changed.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    const HelperHome& m_home;
    pid_t m_pid = -1;
    Clock::time_point m_started;
    std::thread m_reader;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
    bool m_ended = false;
};

// A count from the command line, or `fallback` when it is not given; exits with the usage when it
// is not a positive whole number.
inline long long countArgument(int argc, char** argv, int index, long long fallback, const char* usage) {
    if (argc <= index)
        return fallback;
    const std::string text = argv[index];
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value <= 0) {
        std::fprintf(stderr, "%s: '%s' is not a positive count\nUsage: %s\n", argv[0], text.c_str(), usage);
        std::exit(2);
    }
    return value;
}

}  // namespace pelko::bench
