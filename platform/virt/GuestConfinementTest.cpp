// A warden run by a user who may make no cgroup of their own (nobody, here) asks the user's service
// manager for a scope and makes its guest's cage below it, bounded as asked and as the kernel then
// reads; with no manager to ask, its log says that the guest runs unbounded and why. The manager is
// a stand-in on a private bus of the test's, making real cgroups; the test must be root to run it.
#include "platform/testing/FileContents.h"
#include "platform/virt/ChildProcess.h"
#include "platform/virt/GuestBounds.h"
#include "platform/virt/GuestCageLeftovers.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/UserServiceScope.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using pelko::testing::fileContents;

namespace pelko::platform {
namespace {

constexpr uid_t nobody = 65534;
// How long a condition is waited for: long enough for a loaded machine.
constexpr auto waitLimit = std::chrono::seconds(60);

template <typename Condition>
bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The names of the scope and the cage a guest's cgroup (its pids line's path) is in.
struct GuestPlace {
    std::string scope;
    std::string cage;
};
GuestPlace placeOf(const fs::path& guestCgroup) {
    return {guestCgroup.parent_path().parent_path().filename().string(),
            guestCgroup.parent_path().filename().string()};
}

// The pids line's path of a /proc/<pid>/cgroup text.
std::string pidsPathIn(const std::string& cgroups) {
    std::istringstream lines(cgroups);
    std::string fallback;
    for (std::string line; std::getline(lines, line);) {
        const auto second = line.find(':', line.find(':') + 1);
        const std::string controllers = line.substr(line.find(':') + 1, second - line.find(':') - 1);
        if (controllers == "pids")
            return line.substr(second + 1);
        if (line.starts_with("0::"))
            fallback = line.substr(3);
    }
    return fallback;
}

class GuestConfinementTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "The stand-in of a user's service manager makes cgroups as root.";
        if (!pidsCgroupOf(::getpid()))
            GTEST_SKIP() << "This host has no cgroup hierarchy with the pids controller.";
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_EQ(::chown(folder().c_str(), nobody, nobody), 0);
        const fs::path configuration = folder() / "bus.conf";
        std::ofstream(configuration)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << (folder() / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
               "own=\"*\"/>"
               "</policy></busconfig>\n";
        m_bus = ChildProcess::start("/usr/bin/dbus-daemon",
                                    {"dbus-daemon", "--nofork", "--config-file=" + configuration.string()});
        ASSERT_TRUE(waitFor([&] { return fs::exists(folder() / "bus"); }));
        // The bus is every user's here, the warden's (nobody's) as the manager's (root's).
        fs::permissions(folder() / "bus", fs::perms::all);
    }

    // The scopes go, with what a failed test left in them, once their programs have ended.
    void TearDown() override {
        std::ofstream(folder() / "stop").close();
        m_manager.reset();
        m_bus.reset();
        for (const fs::path& scope : m_scopes)
            EXPECT_TRUE(waitFor([&] {
                std::error_code error;
                for (fs::directory_iterator it(scope, error), end; !error && it != end; it.increment(error))
                    if (it->is_directory())
                        ::rmdir(it->path().c_str());
                return ::rmdir(scope.c_str()) == 0 || errno == ENOENT;
            })) << scope;
    }

    fs::path folder() const { return m_folder.path().toStdString(); }
    std::string address() const { return "unix:path=" + (folder() / "bus").string(); }

    void startManager() {
        m_manager = ChildProcess::start(PELKO_SERVICE_MANAGER, {PELKO_SERVICE_MANAGER, address()});
        // Ready once it holds its name on the bus.
        ASSERT_TRUE(waitFor([&] {
            return ::system(
                       ("dbus-send --bus=" + address() +
                        " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.systemd1 >/dev/null 2>&1")
                           .c_str()) == 0;
        }));
    }

    // Starts a warden as nobody whose guest tells its cgroups and runs until told to stop.
    pid_t startWarden(const GuestBounds& bounds, bool busNamed, const std::string& first = {}) {
        const fs::path stop = folder() / "stop";
        const std::string guest = first + "cat /proc/self/cgroup > " + (folder() / "cgroups.part").string() +
                                  " && mv " + (folder() / "cgroups.part").string() + " " +
                                  (folder() / "cgroups").string() + "; while [ ! -e " + stop.string() +
                                  " ]; do sleep 0.05; done";
        const std::vector<std::string> arguments = {GuestLaunch::program().string(),
                                                    "ward",
                                                    "--runtime",
                                                    (folder() / "runtime").string(),
                                                    "--cpus",
                                                    std::to_string(bounds.cpus),
                                                    "--memory",
                                                    std::to_string(bounds.memoryBytes),
                                                    "--",
                                                    "/bin/sh",
                                                    "-c",
                                                    guest};
        const std::string log = (folder() / "warden.log").string();
        // This process has threads, so the child makes only system calls: all is made ahead.
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** each = environ; *each; ++each)
            if (!std::string_view(*each).starts_with("DBUS_SESSION_BUS_ADDRESS="))
                environment.emplace_back(*each);
        if (busNamed)
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address());
        std::vector<char*> envp;
        for (auto& each : environment)
            envp.push_back(each.data());
        envp.push_back(nullptr);
        const pid_t warden = ::fork();
        if (warden != 0)
            return warden;
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0 || ::dup2(logFd, STDERR_FILENO) < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(120);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(121);
    }

    // Tells the guest to stop and waits for its warden's end; its status.
    int endWarden(pid_t warden) {
        std::ofstream(folder() / "stop").close();
        int status = -1;
        ::waitpid(warden, &status, 0);
        return status;
    }

    QTemporaryDir m_folder;
    std::shared_ptr<ChildProcess> m_bus;
    std::shared_ptr<ChildProcess> m_manager;
    std::vector<fs::path> m_scopes;
};

TEST_F(GuestConfinementTest, AWardenWithNoCgroupOfItsOwnGetsAScopeBoundedAsAsked) {
    startManager();
    const GuestBounds bounds{2, 512ULL << 20, GuestBounds::defaultTasks};
    const pid_t warden = startWarden(bounds, true);
    ASSERT_GT(warden, 0);
    ASSERT_TRUE(waitFor([&] { return fs::exists(folder() / "cgroups"); }))
        << fileContents(folder() / "warden.log");
    const auto [scope, cage] = placeOf(pidsPathIn(fileContents(folder() / "cgroups")));
    EXPECT_TRUE(scope.starts_with(GuestCageLeftovers::prefix) && scope.ends_with(".scope")) << scope;
    EXPECT_TRUE(GuestCageLeftovers::isCageName(cage)) << cage;
    const auto inManager = [&](const char* controller) {
        return *cgroupOf(m_manager->pid(), controller) / scope;
    };
    for (const char* controller : {"pids", "cpu", "memory", "freezer"})
        if (cgroupOf(m_manager->pid(), controller))
            m_scopes.push_back(inManager(controller));

    // The pids hierarchy's root, from this process's place in it.
    fs::path root = *pidsCgroupOf(::getpid());
    for (std::string own = pidsPathIn(fileContents("/proc/self/cgroup")); own != "/" && !own.empty();
         own = fs::path(own).parent_path().string())
        root = root.parent_path();
    const fs::path guestsCgroup = root / fs::path(pidsPathIn(fileContents(folder() / "cgroups"))).relative_path();
    // The guest is in the cage, or in a leaf of it.
    EXPECT_EQ(*guestsCgroup.lexically_relative(inManager("pids")).begin(), cage)
        << guestsCgroup << ": the guest's cage is below the warden's scope.";
    EXPECT_EQ(fileContents(inManager("pids") / "pids.max"),
              std::to_string(bounds.tasks + UserServiceScope::wardenTasks) + "\n");
    if (const auto cpu = inManager("cpu"); fs::exists(cpu / "cpu.cfs_quota_us")) {
        EXPECT_EQ(std::stoll(fileContents(cpu / "cpu.cfs_quota_us")),
                  bounds.cpus * std::stoll(fileContents(cpu / "cpu.cfs_period_us")));
    } else {
        EXPECT_EQ(fileContents(cpu / "cpu.max"), "200000 100000\n");
    }
    if (const auto memory = inManager("memory"); fs::exists(memory / "memory.limit_in_bytes")) {
        EXPECT_EQ(std::stoull(fileContents(memory / "memory.limit_in_bytes")), bounds.memoryBytes);
        if (fs::exists(memory / "memory.memsw.limit_in_bytes")) {
            EXPECT_EQ(std::stoull(fileContents(memory / "memory.memsw.limit_in_bytes")), bounds.memoryBytes);
        }
    } else {
        EXPECT_EQ(std::stoull(fileContents(memory / "memory.max")), bounds.memoryBytes);
        EXPECT_EQ(fileContents(memory / "memory.swap.max"), "0\n");
    }

    const int status = endWarden(warden);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fileContents(folder() / "warden.log"), "");
    EXPECT_FALSE(fs::exists(inManager("pids") / cage)) << "The warden ends its cage.";
}

// A cage left in one warden's scope, the warden killed and no one else to end it, is ended by the
// next warden, in a scope beside it.
TEST_F(GuestConfinementTest, TheNextWardenEndsACageLeftInAnotherScope) {
    startManager();
    const GuestBounds bounds{1, 256ULL << 20, GuestBounds::defaultTasks};
    const fs::path stayer = folder() / "stayer";
    const pid_t first =
        startWarden(bounds, true,
                    "sh -c 'trap \"\" TERM HUP; echo $$ > " + stayer.string() + "; while [ ! -e " +
                        (folder() / "stop").string() + " ]; do sleep 0.05; done' & ");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(
        waitFor([&] { return fs::exists(folder() / "cgroups") && fileContents(stayer).ends_with("\n"); }));
    const GuestPlace firstPlace = placeOf(pidsPathIn(fileContents(folder() / "cgroups")));
    std::vector<fs::path> firstCage;
    for (const char* controller : {"pids", "cpu", "memory", "freezer"})
        if (const auto own = cgroupOf(m_manager->pid(), controller)) {
            m_scopes.push_back(*own / firstPlace.scope);
            firstCage.push_back(*own / firstPlace.scope / firstPlace.cage);
        }
    ASSERT_TRUE(fs::exists(firstCage.front())) << firstCage.front();
    ASSERT_FALSE(firstCage.empty());
    const int held = int(::syscall(SYS_pidfd_open, std::stoi(fileContents(stayer)), 0));
    ASSERT_GE(held, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_EQ(::waitpid(first, nullptr, 0), first);

    fs::remove(folder() / "cgroups");
    const pid_t second = startWarden(bounds, true);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(waitFor([&] { return fs::exists(folder() / "cgroups"); }));
    for (const char* controller : {"pids", "cpu", "memory", "freezer"})
        if (const auto own = cgroupOf(m_manager->pid(), controller))
            m_scopes.push_back(*own / placeOf(pidsPathIn(fileContents(folder() / "cgroups"))).scope);
    pollfd ended{held, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "The program left in the first scope's cage runs on.";
    for (const fs::path& folder : firstCage)
        EXPECT_FALSE(fs::exists(folder)) << folder;
    ::close(held);
    const int status = endWarden(second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Where no scope is to be had, the guest runs all the same, and the warden's log says why it is
// unbounded.
TEST_F(GuestConfinementTest, AWardenWithNoScopeToBeHadSaysTheGuestRunsUnbounded) {
    struct Row {
        const char* name;
        bool busNamed;
        const char* why;
    };
    const Row rows[] = {
        {"no service manager on the session bus", true, "no user's service manager is on the session bus"},
        {"no session bus named", false, "no session bus is named (DBUS_SESSION_BUS_ADDRESS is not set)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(folder() / "cgroups");
        fs::remove(folder() / "stop");
        const pid_t warden = startWarden({2, 512ULL << 20, GuestBounds::defaultTasks}, row.busNamed);
        ASSERT_GT(warden, 0);
        ASSERT_TRUE(waitFor([&] { return fs::exists(folder() / "cgroups"); }));
        EXPECT_FALSE(fs::path(pidsPathIn(fileContents(folder() / "cgroups")))
                         .filename()
                         .string()
                         .starts_with(GuestCageLeftovers::prefix));
        const int status = endWarden(warden);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string log = fileContents(folder() / "warden.log");
        EXPECT_TRUE(
            log.starts_with("pelkovm-guest: the guest runs unbounded: this user may make no cgroup with "
                            "the pids controller below '"))
            << log;
        EXPECT_NE(log.find(row.why), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace pelko::platform
