// A warden run by a user who may make no cgroup of their own (nobody, here) asks the user's service
// manager for a scope and makes its guest's cage below it, bounded as asked and as the kernel then
// reads; with no manager to ask, or a bus or manager that does not answer or does not do what it
// says, its log says that the guest runs unbounded and why, by the deadline; in a scope whose
// bounds read back otherwise, its cage there keeps them, or its log names each bound that holds and
// each that does not. The manager is a
// stand-in on a private bus of the test's, making real cgroups (or told to misbehave); the test
// must be root to run it.
#include "platform/files/UniqueFd.h"
#include "platform/testing/FileContents.h"
#include "platform/virt/AddressSanitizer.h"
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Whether a guest's pids cgroup (a path of /proc/<pid>/cgroup) is in a cage: a scope's name bears
// the cage's prefix too, but ends ".scope".
bool inACage(const std::string& pidsPath) {
    for (const auto& part : fs::path(pidsPath))
        if (part.string().starts_with(GuestCageLeftovers::prefix) && !part.string().ends_with(".scope"))
            return true;
    return false;
}

// The warden's log says the guest runs unbounded, what that means for the person, what would bound
// it, and `why` not.
void expectUnbounded(const std::string& log, const std::string& why) {
    EXPECT_TRUE(log.starts_with(
        "pelkovm-guest: this VM runs unbounded, so it may use all of your cores and memory and start as many "
        "processes as you may. A desktop session whose service manager answers on the session bus would "
        "bound it; running it as root would too, but then the guest's programs are root on this computer. "
        "Here this user may not make a cgroup below '"))
        << log;
    EXPECT_NE(log.find(why), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(".\n")) << log;
    EXPECT_EQ(log.find("bounded by the scope"), std::string::npos) << log;
}

// What a warden says of a cage another warden left (one a test beside it holds on purpose), which
// every start judges: not what these tests look at.
std::string withoutOtherCages(const std::string& log) {
    std::istringstream lines(log);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find("', left by a VM that has ended, could not be ended: ") == std::string::npos)
            kept += line + "\n";
    return kept;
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
               "</policy><servicedir>"
            << (folder() / "services").string() << "</servicedir></busconfig>\n";
        fs::create_directory(folder() / "services");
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
        // Only a scope's folder: never the manager's own cgroup, which a test that found no scope
        // would name here.
        for (const fs::path& scope : m_scopes) {
            if (const std::string name = scope.filename().string();
                !name.starts_with(GuestCageLeftovers::prefix) || !name.ends_with(".scope"))
                continue;
            EXPECT_TRUE(waitFor([&] {
                std::error_code error;
                for (fs::directory_iterator it(scope, error), end; !error && it != end; it.increment(error))
                    if (it->is_directory())
                        ::rmdir(it->path().c_str());
                return ::rmdir(scope.c_str()) == 0 || errno == ENOENT;
            })) << scope;
        }
    }

    fs::path folder() const { return m_folder.path().toStdString(); }
    std::string address() const { return "unix:path=" + (folder() / "bus").string(); }

    // A stand-in that serves as the real manager does, or misbehaves as `misbehave` says.
    void startManager(const std::string& misbehave = {}) {
        std::vector<std::string> arguments = {PELKO_SERVICE_MANAGER};
        if (!misbehave.empty())
            arguments.insert(arguments.end(), {"--misbehave", misbehave});
        arguments.push_back(address());
        m_manager = ChildProcess::start(PELKO_SERVICE_MANAGER, arguments);
        // Ready once it holds its name on the bus.
        ASSERT_TRUE(waitFor([&] {
            return ::system(
                       ("dbus-send --bus=" + address() +
                        " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.systemd1 >/dev/null 2>&1")
                           .c_str()) == 0;
        }));
    }

    // How a warden is started.
    struct WardenStart {
        bool busNamed = true;
        // The session bus it is told of, when not the test's own.
        std::string busAddress;
        // In a PID namespace of its own, where its number is not the one the bus sees.
        bool inPidNamespace = false;
        // The most private memory it may map (RLIMIT_DATA), where not 0.
        rlim_t dataLimit = 0;
    };

    // Starts a warden as nobody whose guest tells its cgroups and runs until told to stop.
    pid_t startWarden(const GuestBounds& bounds, bool busNamed, const std::string& first = {}) {
        return startWarden(bounds, WardenStart{.busNamed = busNamed, .busAddress = {}}, first);
    }
    pid_t startWarden(const GuestBounds& bounds, const WardenStart& how, const std::string& first = {}) {
        const fs::path stop = folder() / "stop";
        const std::string guest = first + "cat /proc/self/cgroup > " + (folder() / "cgroups.part").string() +
                                  " && mv " + (folder() / "cgroups.part").string() + " " +
                                  (folder() / "cgroups").string() + "; while [ ! -e " + stop.string() +
                                  " ]; do sleep 0.05; done";
        std::vector<std::string> arguments;
        // unshare runs as root; the warden, below it, as nobody.
        if (how.inPidNamespace)
            arguments = {"/usr/bin/unshare",
                         "-p",
                         "-f",
                         "--mount-proc",
                         "--",
                         "/usr/bin/setpriv",
                         "--reuid=65534",
                         "--regid=65534",
                         "--clear-groups",
                         "--"};
        arguments.insert(arguments.end(),
                         {GuestLaunch::program().string(), "ward", "--runtime",
                          (folder() / "runtime").string(), "--cpus", std::to_string(bounds.cpus), "--memory",
                          std::to_string(bounds.memoryBytes), "--", "/bin/sh", "-c", guest});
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
        if (how.busNamed)
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=" +
                                  (how.busAddress.empty() ? address() : how.busAddress));
        std::vector<char*> envp;
        for (auto& each : environment)
            envp.push_back(each.data());
        envp.push_back(nullptr);
        const pid_t warden = ::fork();
        if (warden != 0)
            return warden;
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0 || ::dup2(logFd, STDERR_FILENO) < 0)
            ::_exit(120);
        if (const rlimit data{how.dataLimit, how.dataLimit};
            how.dataLimit != 0 && ::setrlimit(RLIMIT_DATA, &data) != 0)
            ::_exit(120);
        if (!how.inPidNamespace &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
             ::setresuid(nobody, nobody, nobody) != 0))
            ::_exit(120);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(121);
    }

    // The scopes the manager has made so far, to be removed at the end.
    void collectScopes() {
        for (const char* controller : {"pids", "cpu", "memory", "freezer"})
            if (const auto own = cgroupOf(m_manager->pid(), controller)) {
                std::error_code error;
                for (fs::directory_iterator it(*own, error), end; !error && it != end; it.increment(error))
                    if (const std::string name = it->path().filename().string();
                        name.starts_with(GuestCageLeftovers::prefix) && name.ends_with(".scope") &&
                        std::find(m_scopes.begin(), m_scopes.end(), it->path()) == m_scopes.end())
                        m_scopes.push_back(it->path());
            }
    }

    // Tells the guest to stop and waits for its warden's end; its status.
    int endWarden(pid_t warden) {
        std::ofstream(folder() / "stop").close();
        int status = -1;
        ::waitpid(warden, &status, 0);
        return status;
    }

    // What a warden did with its guest: the guest's pids cgroup and, where that is in a cage, the
    // cage's tasks bound, both read while it ran, and its log once it ended (of itself).
    struct Warded {
        std::string guests;
        std::string cageTasks;
        std::string log;
    };
    // Starts a warden as `how` says, with the bounds of a small VM, and ends it once its guest runs.
    Warded ward(const WardenStart& how) {
        const pid_t warden = startWarden({2, 512ULL << 20, GuestBounds::defaultTasks}, how);
        if (warden <= 0)
            return {};
        const bool started = waitFor([&] { return fs::exists(folder() / "cgroups"); });
        if (m_manager)
            collectScopes();
        Warded warded;
        EXPECT_TRUE(started) << fileContents(folder() / "warden.log");
        if (started)
            warded.guests = pidsPathIn(fileContents(folder() / "cgroups"));
        if (const auto [scope, cage] = placeOf(warded.guests); m_manager && inACage(warded.guests))
            warded.cageTasks = fileContents(*cgroupOf(m_manager->pid(), "pids") / scope / cage / "pids.max");
        const int status = endWarden(warden);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        warded.log = withoutOtherCages(fileContents(folder() / "warden.log"));
        return warded;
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
        // The bus lists a manager to start that fails, as on a session without one.
        bool managerListed;
        const char* why;
    };
    const Row rows[] = {
        {"no service manager on the session bus", true, false,
         ", and no user's service manager is on the session bus "
         "(org.freedesktop.DBus.Error.ServiceUnknown: "},
        {"no session bus named", false, false,
         ", and no session bus is named (DBUS_SESSION_BUS_ADDRESS is not set).\n"},
        {"no service manager the session bus can start", true, true,
         ", and no user's service manager is on the session bus, nor could the bus start one "
         "(org.freedesktop.DBus.Error.Spawn.ChildExited: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(folder() / "cgroups");
        fs::remove(folder() / "stop");
        if (row.managerListed)
            std::ofstream(folder() / "services" / "org.freedesktop.systemd1.service")
                << "[D-BUS Service]\nName=org.freedesktop.systemd1\nExec=/bin/false\n";
        const pid_t warden = startWarden({2, 512ULL << 20, GuestBounds::defaultTasks}, row.busNamed);
        ASSERT_GT(warden, 0);
        ASSERT_TRUE(waitFor([&] { return fs::exists(folder() / "cgroups"); }));
        EXPECT_FALSE(fs::path(pidsPathIn(fileContents(folder() / "cgroups")))
                         .filename()
                         .string()
                         .starts_with(GuestCageLeftovers::prefix));
        const int status = endWarden(warden);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        expectUnbounded(fileContents(folder() / "warden.log"), row.why);
    }
}

// A bus or a manager whose word does not make the scope: the start goes on at the deadline with
// the guest unbounded, the log saying why, and no scope claimed.
struct Untrusted {
    const char* name;
    const char* misbehave;  // how the manager misbehaves; none runs where empty
    enum class Bus { answering, stopped, silent } bus;
    const char* why;
};

class UntrustedScopeTest : public GuestConfinementTest, public ::testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedScopeTest, TheGuestRunsUnboundedAndTheLogSaysWhy) {
    const Untrusted& row = GetParam();
    WardenStart how;
    if (*row.misbehave)
        startManager(row.misbehave);
    if (row.bus == Untrusted::Bus::stopped) {
        ASSERT_TRUE(m_bus->sendSignal(SIGSTOP));
    }
    // A socket that takes connections into its queue and never reads them.
    UniqueFd silent;
    if (row.bus == Untrusted::Bus::silent) {
        silent.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder() / "silent").string();
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::copy(path.begin(), path.end(), address.sun_path);
        ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(silent.get(), 16), 0);
        fs::permissions(path, fs::perms::all);
        how.busAddress = "unix:path=" + path;
    }
    const pid_t warden = startWarden({2, 512ULL << 20, GuestBounds::defaultTasks}, how);
    ASSERT_GT(warden, 0);
    const bool started = waitFor([&] { return fs::exists(folder() / "cgroups"); });
    if (m_manager)
        collectScopes();
    m_bus->sendSignal(SIGCONT);
    ASSERT_TRUE(started) << fileContents(folder() / "warden.log");
    const std::string guests = pidsPathIn(fileContents(folder() / "cgroups"));
    EXPECT_FALSE(inACage(guests)) << guests;
    const int status = endWarden(warden);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expectUnbounded(fileContents(folder() / "warden.log"), row.why);
}

INSTANTIATE_TEST_SUITE_P(
    , UntrustedScopeTest,
    ::testing::Values(Untrusted{"BusStopped", "", Untrusted::Bus::stopped,
                                ", and the session bus did not answer within 5 s."},
                      Untrusted{"BusSilent", "", Untrusted::Bus::silent,
                                ", and the session bus did not answer within 5 s."},
                      Untrusted{"ManagerNeverAnswers", "never-answers", Untrusted::Bus::answering,
                                ", and the user's service manager did not answer within 5 s."},
                      Untrusted{"ManagerMovesNothing", "moves-nothing", Untrusted::Bus::answering,
                                "made, but the warden is not in it (its pids cgroup is '"},
                      Untrusted{"ManagerDoneBeforeReply", "done-before-reply", Untrusted::Bus::answering,
                                "made, but the warden is not in it (its pids cgroup is '"}),
    [](const ::testing::TestParamInfo<Untrusted>& info) { return std::string(info.param.name); });

// A scope the warden is in, but whose bounds read back otherwise (a manager that wrote none): the
// warden makes its cage in it, whose own bounds hold.
TEST_F(GuestConfinementTest, AWardenInAScopeWithoutItsBoundsMakesItsCageThere) {
    startManager("leaves-bounds");
    const Warded warded = ward({});
    EXPECT_TRUE(inACage(warded.guests)) << warded.guests;
    EXPECT_EQ(warded.cageTasks, std::to_string(GuestBounds::defaultTasks) + "\n");
    EXPECT_EQ(warded.log, "");
}

// A manager with no CPU controller to hand down: the scope bounds the tasks and the memory, not
// the CPUs. The log names each bound that holds and the one that does not, never "nothing bounds":
// on cgroup v1 the warden may make no cage (its CPU cgroup is not the scope's), on v2 its cage says
// it has no CPU bound.
TEST_F(GuestConfinementTest, AScopeWithoutACpuControllerIsSaidToBoundAllButTheCpus) {
    startManager("hands-down-no-cpu");
    const Warded warded = ward({});
    EXPECT_EQ(warded.log.find("nothing bounds"), std::string::npos) << warded.log;
    EXPECT_EQ(warded.log.find("runs unbounded"), std::string::npos) << warded.log;
    if (inACage(warded.guests)) {
        EXPECT_EQ(warded.log,
                  "pelkovm-guest: the guest runs without a bound on its CPUs: the host gives no controller "
                  "for it.\n");
        return;
    }
    EXPECT_TRUE(fs::path(warded.guests).filename().string().ends_with(".scope")) << warded.guests;
    EXPECT_TRUE(warded.log.starts_with("pelkovm-guest: the guest is bounded by the scope '")) << warded.log;
    EXPECT_NE(warded.log.find("of the user's service manager alone, without a cage: the scope bounds its "
                              "number of processes and its memory but not its CPUs, so this VM may use all "
                              "of your cores: the user's service manager reported the scope '"),
              std::string::npos)
        << warded.log;
    EXPECT_NE(
        warded.log.find("made, but the warden is in it only in part: not in its cpu cgroup (the warden's "
                        "cpu cgroup is '"),
        std::string::npos)
        << warded.log;
}

// A manager that ends many other units' jobs, each with a 2 MB result, while the warden waits for
// its scope's: the warden keeps none of them, so a warden that may map little memory gets its scope.
TEST_F(GuestConfinementTest, OtherJobsEndsCostTheWardenNothing) {
    if (platform::builtWithAddressSanitizer)
        GTEST_SKIP() << "The sanitizers' own memory leaves no bound on the data a process maps.";
    startManager("floods-other-jobs");
    WardenStart how;
    how.dataLimit = 32ULL << 20;
    const Warded warded = ward(how);
    EXPECT_TRUE(inACage(warded.guests)) << warded.guests;
    EXPECT_EQ(warded.log, "");
}

// Told to stop while the session bus says nothing, the warden stops: its wait has a deadline.
TEST_F(GuestConfinementTest, AWardenToldToStopWhileTheBusIsSilentStops) {
    ASSERT_TRUE(m_bus->sendSignal(SIGSTOP));
    const pid_t warden = startWarden({1, 256ULL << 20, GuestBounds::defaultTasks}, true);
    ASSERT_GT(warden, 0);
    // SIGTERM (bit 14 of the mask) is blocked once the warden handles it itself.
    const bool handles = waitFor([&] {
        std::istringstream status(fileContents("/proc/" + std::to_string(warden) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigBlk:"))
                return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
        return false;
    });
    ASSERT_TRUE(handles);
    ASSERT_EQ(::kill(warden, SIGTERM), 0);
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(warden, &status, WNOHANG) == warden; });
    m_bus->sendSignal(SIGCONT);
    if (!ended) {
        ::kill(warden, SIGKILL);
        ::waitpid(warden, &status, 0);
    }
    EXPECT_TRUE(ended) << "The warden held its SIGTERM.";
    expectUnbounded(fileContents(folder() / "warden.log"),
                    ", and the session bus did not answer within 5 s.");
}

// A warden in a PID namespace of its own is in its scope all the same: the manager is told of it by
// the number it sees, not by the warden's own.
TEST_F(GuestConfinementTest, AWardenInAPidNamespaceOfItsOwnGetsItsScope) {
    startManager();
    const pid_t warden = startWarden({2, 512ULL << 20, GuestBounds::defaultTasks},
                                     WardenStart{.busNamed = true, .busAddress = {}, .inPidNamespace = true});
    ASSERT_GT(warden, 0);
    const bool started = waitFor([&] { return fs::exists(folder() / "cgroups"); });
    collectScopes();
    ASSERT_TRUE(started) << fileContents(folder() / "warden.log");
    const std::string guests = pidsPathIn(fileContents(folder() / "cgroups"));
    EXPECT_TRUE(inACage(guests)) << guests;
    const int status = endWarden(warden);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fileContents(folder() / "warden.log"), "");
}

}  // namespace
}  // namespace pelko::platform
