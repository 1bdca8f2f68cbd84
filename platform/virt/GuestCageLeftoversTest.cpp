// A warden's cage is its own as long as the warden is in it, whichever PID namespace the next start
// reads it from; a cgroup only named like a cage is left alone; an end reaches every cgroup below a
// cage and says when something there holds on; a guest the host will not let into its cage runs
// outside it, and its warden says so. Real wardens with a shell for a guest, real cgroups: root.
#include "platform/files/UniqueFd.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/virt/GuestBounds.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/GuestCageLeftovers.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/ProcessTree.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pelko::testing::fileContents;
using pelko::testing::runMainLoopUntil;

namespace pelko::platform {
namespace {

// How long a condition is waited for: long enough for a loaded machine.
constexpr auto waitLimit = std::chrono::seconds(60);
constexpr int tasks = GuestBounds::defaultTasks;
const std::string cagePrefix = "pelkovm-guest-";

bool runs(pid_t child) {
    return ::waitpid(child, nullptr, WNOHANG) == 0;
}

// A name of this build's cage form: sixteen letters a to p after the prefix.
std::string cageLikeName() {
    unsigned char random[8] = {};
    EXPECT_EQ(::getrandom(random, sizeof(random), 0), ssize_t(sizeof(random)));
    std::string name = cagePrefix;
    for (const unsigned char byte : random) {
        name += char('a' + (byte >> 4));
        name += char('a' + (byte & 0xf));
    }
    return name;
}

// The folder, in the hierarchy of the pids controller, of the cgroup a /proc/<pid>/cgroup text
// names.
std::optional<fs::path> pidsFolderIn(const std::string& cgroups) {
    std::istringstream lines(cgroups);
    std::optional<std::string> unified;
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (listsWord(controllers, "pids"))
            return mountedCgroup(line.substr(second + 1), [](const std::string& type, const std::string& options) {
                return type == "cgroup" && listsWord(options, "pids");
            });
        if (line.starts_with("0::"))
            unified = line.substr(3);
    }
    if (!unified)
        return std::nullopt;
    return mountedCgroup(*unified, [](const std::string& type, const std::string&) { return type == "cgroup2"; });
}

// A program of the test's own (not a guest's): it sleeps until killed.
pid_t startSleeper() {
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return sleeper;
}

void endChild(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

class GuestCageLeftoversTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* lacking = ::geteuid() != 0            ? "root, to make cgroups"
                              : !pidsCgroupOf(::getpid()) ? "a cgroup hierarchy with the pids controller"
                                                          : nullptr;
        if (lacking && std::string_view(std::getenv("CI") ? std::getenv("CI") : "") == "true")
            FAIL() << "CI has no " << lacking << ".";
        if (lacking)
            GTEST_SKIP() << "This test needs " << lacking << ".";
        ASSERT_TRUE(m_folder.isValid());
    }

    void TearDown() override {
        for (const Warden& warden : m_wardens) {
            if (warden.pid <= 0)
                continue;
            std::ofstream(warden.folder / "stop").close();
            ::waitpid(warden.pid, nullptr, 0);
        }
    }

    struct Warden {
        pid_t pid = -1;
        fs::path folder;
    };

    // A warden whose guest writes out its cgroups and runs until told to stop; its standard error
    // goes to "log" in its folder. In a PID namespace of its own, it is that namespace's first
    // process; with `realTime`, it and its guest run under SCHED_RR.
    Warden& startWarden(bool ownPidNamespace, bool realTime = false) {
        Warden& warden = m_wardens.emplace_back();
        warden.folder = fs::path(m_folder.path().toStdString()) / ("warden-" + std::to_string(m_wardens.size()));
        fs::create_directories(warden.folder / "runtime");
        const std::string cgroups = (warden.folder / "cgroups").string();
        const std::string guest = "cat /proc/self/cgroup > " + cgroups + ".part && mv " + cgroups + ".part " +
                                  cgroups + "; while [ ! -e " + (warden.folder / "stop").string() +
                                  " ]; do sleep 0.05; done";
        std::vector<std::string> arguments;
        if (ownPidNamespace)
            arguments = {"/usr/bin/unshare", "-p", "-f", "--mount-proc"};
        for (const std::string& each : {GuestLaunch::program().string(), std::string("ward"),
                                        std::string("--runtime"), (warden.folder / "runtime").string(),
                                        std::string("--tasks"), std::to_string(tasks), std::string("--"),
                                        std::string("/bin/sh"), std::string("-c"), guest})
            arguments.push_back(each);
        const std::string log = (warden.folder / "log").string();
        // This process has threads, so the child makes only system calls: all is made ahead.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const sched_param priority{1};
        warden.pid = ::fork();
        if (warden.pid != 0)
            return warden;
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0 || ::dup2(logFd, STDERR_FILENO) < 0 ||
            (realTime && ::sched_setscheduler(0, SCHED_RR, &priority) != 0))
            ::_exit(120);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }

    // The guest's cgroup in the pids hierarchy, once it has told it.
    static fs::path guestCgroup(const Warden& warden) {
        EXPECT_TRUE(runMainLoopUntil([&] { return fs::exists(warden.folder / "cgroups"); }, waitLimit))
            << fileContents(warden.folder / "log");
        return pidsFolderIn(fileContents(warden.folder / "cgroups")).value_or(fs::path());
    }

    // Tells the guest to stop; the warden's status.
    int stop(Warden& warden) {
        std::ofstream(warden.folder / "stop").close();
        int status = -1;
        ::waitpid(warden.pid, &status, 0);
        warden.pid = -1;
        return status;
    }

    QTemporaryDir m_folder;
    std::deque<Warden> m_wardens;
};

// Each started second, beside a warden in another PID namespace: both guests run on in their cages,
// bounded as they were.
TEST_F(GuestCageLeftoversTest, WardensInsideAndOutsideAPidNamespaceLeaveEachOthersCagesAlone) {
    struct Row {
        const char* name;
        bool firstInside;
    };
    const Row rows[] = {
        {"outside first, then inside", false},
        {"inside first, then outside", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Warden& first = startWarden(row.firstInside);
        const fs::path firstCage = guestCgroup(first).parent_path();
        ASSERT_TRUE(firstCage.filename().string().starts_with(cagePrefix)) << firstCage;
        Warden& second = startWarden(!row.firstInside);
        const fs::path secondCage = guestCgroup(second).parent_path();
        ASSERT_TRUE(secondCage.filename().string().starts_with(cagePrefix)) << secondCage;

        for (const auto& [warden, cage] : {std::pair{&first, firstCage}, std::pair{&second, secondCage}}) {
            EXPECT_TRUE(runs(warden->pid)) << cage << " was ended: " << fileContents(warden->folder / "log");
            EXPECT_EQ(fileContents(cage / "pids.max"), std::to_string(tasks) + "\n") << cage;
            EXPECT_NE(fileContents(cage / "guest" / "cgroup.procs"), "") << cage;
        }
        for (Warden* warden : {&second, &first}) {
            const int status = stop(*warden);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_FALSE(fs::exists(firstCage));
        EXPECT_FALSE(fs::exists(secondCage));
    }
}

// Cgroups named like cages, each holding a program of someone else's: a start ends none of them,
// nor bounds it.
TEST_F(GuestCageLeftoversTest, ACgroupNamedLikeACageIsLeftAloneByAStart) {
    struct Row {
        const char* name;
        std::string cgroup;
        // The cage's leaves it has, and the one the program is in ("" for the cgroup itself).
        std::vector<std::string> leaves;
        std::string programIn;
    };
    const Row rows[] = {
        {"an older build's name of a number that is the host's first process", cagePrefix + "1-1", {}, ""},
        {"an older build's name of a number no process has", cagePrefix + "999999", {}, ""},
        {"an older build's name of this process's number, another start",
         cagePrefix + std::to_string(::getpid()) + "-123",
         {"guest", "programs"},
         "programs"},
        {"this build's name, no leaves", cageLikeName(), {}, ""},
        {"this build's name, without a warden's leaf", cageLikeName(), {"guest", "programs"}, "programs"},
        {"this build's name and shape, its warden's leaf held", cageLikeName(), {"warden", "guest", "programs"},
         "warden"},
    };
    const fs::path parent = *pidsCgroupOf(::getpid());
    // The programs and their cgroups go whatever the test found.
    struct Made {
        const fs::path& parent;
        std::vector<std::pair<pid_t, const Row*>> programs;
        ~Made() {
            for (const auto& [program, row] : programs) {
                endChild(program);
                for (auto leaf = row->leaves.rbegin(); leaf != row->leaves.rend(); ++leaf)
                    ::rmdir((parent / row->cgroup / *leaf).c_str());
                ::rmdir((parent / row->cgroup).c_str());
            }
        }
    } made{parent, {}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t program = startSleeper();
        made.programs.emplace_back(program, &row);
        // Made as a warden makes its cage, the program in its leaf as soon as that is there; a
        // start meanwhile (another test's) may remove what it reads empty, which is then made again.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 20) << "The cgroup went before the program was in it, each time.";
            bool placed = true;
            const fs::path cgroup = parent / row.cgroup;
            placed = (::mkdir(cgroup.c_str(), 0755) == 0 || errno == EEXIST) && placed;
            if (row.programIn.empty())
                placed = writeCgroupFile(cgroup / "cgroup.procs", std::to_string(program)) && placed;
            for (const std::string& leaf : row.leaves) {
                placed = (::mkdir((cgroup / leaf).c_str(), 0755) == 0 || errno == EEXIST) && placed;
                if (leaf == row.programIn)
                    placed = writeCgroupFile(cgroup / leaf / "cgroup.procs", std::to_string(program)) && placed;
            }
            if (placed && std::ranges::all_of(row.leaves, [&](const std::string& leaf) {
                    return fs::is_directory(cgroup / leaf);
                }))
                break;
        }
    }

    Warden& warden = startWarden(false);
    ASSERT_TRUE(guestCgroup(warden).parent_path().filename().string().starts_with(cagePrefix));
    for (const auto& [program, row] : made.programs) {
        SCOPED_TRACE(row->name);
        EXPECT_TRUE(runs(program));
        EXPECT_EQ(fileContents(parent / row->cgroup / "pids.max"), "max\n");
    }
    EXPECT_EQ(stop(warden), 0);
}

// A cage left with a program in a cgroup below its programs' leaf, its warden killed: an end says
// it has not ended the cage while the program is held (frozen by a freezer outside the cage), and
// once it is let go, ends it and removes every folder.
TEST_F(GuestCageLeftoversTest, AnEndReachesEveryCgroupBelowTheCageAndSaysWhatHoldsOn) {
    const auto freezer = cgroupOf(::getpid(), "freezer");
    // A freezer cgroup of the test's own: a program in it stands still, SIGKILL and all, until thawed.
    struct Hold {
        fs::path folder;
        pid_t program = -1;
        ~Hold() {
            writeCgroupFile(folder / "freezer.state", "THAWED");
            if (program > 0)
                endChild(program);
            ::rmdir(folder.c_str());
        }
    } hold{freezer.value_or(fs::path("/")) / ("pelkovm-test-hold-" + std::to_string(::getpid()))};
    if (!freezer || ::mkdir(hold.folder.c_str(), 0755) != 0 || !fs::exists(hold.folder / "freezer.state"))
        GTEST_SKIP() << "The host has no cgroup v1 freezer to hold a program with.";
    Warden& warden = startWarden(false);
    const fs::path cage = guestCgroup(warden).parent_path();
    ASSERT_TRUE(cage.filename().string().starts_with(cagePrefix)) << cage;
    std::optional<GuestCage> ofGuest;
    for (const ProcessEntry& child : ProcessTree::childrenOf(warden.pid))
        ofGuest = GuestCage::ofProcess(child.pid);
    ASSERT_TRUE(ofGuest);
    ASSERT_EQ(ofGuest->folder(), cage);

    const fs::path nested = cage / "programs" / "nested";
    ASSERT_EQ(::mkdir(nested.c_str(), 0755), 0);
    hold.program = startSleeper();
    ASSERT_TRUE(writeCgroupFile(nested / "cgroup.procs", std::to_string(hold.program)));
    ASSERT_TRUE(writeCgroupFile(hold.folder / "cgroup.procs", std::to_string(hold.program)));
    ASSERT_TRUE(writeCgroupFile(hold.folder / "freezer.state", "FROZEN"));
    ASSERT_EQ(::kill(warden.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(warden.pid, nullptr, 0), warden.pid);
    warden.pid = -1;

    EXPECT_FALSE(ofGuest->end(ProcessTree::Clock::now() + std::chrono::milliseconds(500)))
        << "The end did not wait for the program held below the cage.";
    EXPECT_TRUE(fs::exists(nested));
    writeCgroupFile(hold.folder / "freezer.state", "THAWED");
    EXPECT_TRUE(ofGuest->end(ProcessTree::Clock::now() + waitLimit));
    int status = 0;
    EXPECT_EQ(::waitpid(hold.program, &status, 0), hold.program);
    hold.program = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (const fs::path& folder : ofGuest->folders())
        EXPECT_FALSE(fs::exists(folder)) << folder;
}

// The cage's parents in the hierarchies of its other controllers, where the host has them apart
// from the pids one (cgroup v1).
std::vector<fs::path> otherHierarchies() {
    std::vector<fs::path> others;
    const auto pids = pidsCgroupOf(::getpid());
    for (const char* controller : {"cpu", "memory", "freezer"})
        if (const auto folder = cgroupOf(::getpid(), controller);
            folder && folder != pids && std::ranges::find(others, *folder) == others.end())
            others.push_back(*folder);
    return others;
}

// What an end cut short after its folder in the pids hierarchy went leaves in the others: a start
// removes it, and leaves a cgroup only named like a cage there alone while a program runs in it.
TEST_F(GuestCageLeftoversTest, AStartLooksForLeftCagesInEveryHierarchy) {
    const std::vector<fs::path> others = otherHierarchies();
    if (others.empty())
        GTEST_SKIP() << "The host has no cgroup hierarchy apart from the pids one.";
    struct Row {
        const char* name;
        bool programInside;
    };
    const Row rows[] = {
        {"left empty", false},
        {"a program of someone else's inside", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = cageLikeName();
        pid_t program = row.programInside ? startSleeper() : -1;
        // A start meanwhile (another test's) may remove what it finds empty, which is then made again.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 20) << "The cage went before the program was in it, each time.";
            for (const fs::path& parent : others)
                for (const fs::path& made :
                     {parent / name, parent / name / "guest", parent / name / "programs"})
                    ::mkdir(made.c_str(), 0755);
            if (!row.programInside ||
                writeCgroupFile(others.front() / name / "programs" / "cgroup.procs", std::to_string(program)))
                break;
        }

        Warden& warden = startWarden(false);
        ASSERT_TRUE(guestCgroup(warden).parent_path().filename().string().starts_with(cagePrefix));
        if (row.programInside) {
            EXPECT_TRUE(runs(program));
            EXPECT_TRUE(fs::exists(others.front() / name / "programs"));
            endChild(program);
        } else {
            for (const fs::path& parent : others)
                EXPECT_FALSE(fs::exists(parent / name)) << parent / name << " was left.";
        }
        EXPECT_EQ(stop(warden), 0);
        for (const fs::path& parent : others)
            for (const fs::path& made : {parent / name / "programs", parent / name / "guest", parent / name})
                ::rmdir(made.c_str());
    }
}

// A left cage whose program is held by a freezer outside it, in its pids hierarchy or only in
// another: each start says it cannot end that cage and starts its guest all the same; the cage's
// folder in the pids hierarchy stays while any of its folders does, so that once the program is
// let go the next start ends it and removes every folder.
TEST_F(GuestCageLeftoversTest, AStartSaysWhichLeftCageItCannotEndAndGoesOn) {
    const auto freezer = cgroupOf(::getpid(), "freezer");
    const fs::path pids = *pidsCgroupOf(::getpid());
    const std::vector<fs::path> others = otherHierarchies();
    if (!freezer || *freezer == pids)
        GTEST_SKIP() << "The host has no cgroup v1 freezer to hold a program with.";
    struct Row {
        const char* name;
        // The hierarchy the held program is in the cage's programs' leaf of.
        fs::path heldIn;
    };
    // Not the freezer's: there the program is in the freezer cgroup that holds it.
    const auto another =
        std::ranges::find_if(others, [&](const fs::path& parent) { return parent != *freezer; });
    const Row rows[] = {
        {"held in the pids hierarchy", pids},
        {"held only in another hierarchy", another == others.end() ? fs::path() : *another},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.heldIn.empty())
            continue;
        const std::string name = cageLikeName();
        std::vector<fs::path> folders = {pids / name};
        for (const fs::path& parent : others)
            folders.push_back(parent / name);
        // A freezer cgroup of the test's own, the program in it from the start (a host's tools may
        // sweep empty cgroups away): it stands still, SIGKILL and all, until thawed.
        struct Held {
            fs::path hold;
            const std::vector<fs::path>& folders;
            pid_t program = startSleeper();
            ~Held() {
                writeCgroupFile(hold / "freezer.state", "THAWED");
                endChild(program);
                GuestCageLeftovers::end(folders, ProcessTree::Clock::now() + waitLimit);
                ::rmdir(hold.c_str());
            }
        } held{*freezer / ("pelkovm-test-hold-" + std::to_string(::getpid())), folders};
        ASSERT_EQ(::mkdir(held.hold.c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_TRUE(writeCgroupFile(held.hold / "cgroup.procs", std::to_string(held.program)));
        ASSERT_TRUE(writeCgroupFile(held.hold / "freezer.state", "FROZEN"));
        // Made as a killed warden leaves it; a start meanwhile (another test's) may have ended it
        // before the program was in, and it is made again.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 20) << "The cage went before the program was in it, each time.";
            for (const fs::path& folder : folders)
                for (const char* leaf : {"", "programs", "guest", "warden"})
                    if (folder == folders.front() || std::string_view(leaf) != "warden")
                        ::mkdir((folder / leaf).c_str(), 0755);
            if (writeCgroupFile(row.heldIn / name / "programs" / "cgroup.procs",
                                std::to_string(held.program)) &&
                fs::exists(folders.front() / "warden"))
                break;
        }

        Warden& warden = startWarden(false);
        EXPECT_TRUE(guestCgroup(warden).parent_path().filename().string().starts_with(cagePrefix));
        const std::string log = fileContents(warden.folder / "log");
        EXPECT_NE(log.find("pelkovm-guest: the cage '" + folders.front().string() +
                           "', left by a VM that has ended, could not be ended: 1 process in it does not end "
                           "(held up in the kernel, or frozen from outside the cage).\n"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(fs::exists(folders.front())) << "The cage's folder by which it is judged went first.";
        EXPECT_EQ(stop(warden), 0);

        writeCgroupFile(held.hold / "freezer.state", "THAWED");
        Warden& next = startWarden(false);
        EXPECT_TRUE(guestCgroup(next).parent_path().filename().string().starts_with(cagePrefix));
        for (const fs::path& folder : folders)
            EXPECT_FALSE(fs::exists(folder)) << folder << " was left.";
        EXPECT_EQ(stop(next), 0);
    }
}

const char* nameOf(GuestCageLeftovers::Verdict verdict) {
    switch (verdict) {
        case GuestCageLeftovers::Verdict::kept:
            return "kept";
        case GuestCageLeftovers::Verdict::leftOver:
            return "left over";
        case GuestCageLeftovers::Verdict::empty:
            return "empty";
    }
    return "?";
}

// Shapes of a cage in the pids hierarchy, each with or without a program of the test's in one of its
// leaves: made in a folder no start looks in, judged as a start judges what it finds. A warden is
// in its leaf before the other leaves are made and an end removes that leaf last, so an empty
// warden's leaf tells a cage left over from one being made by what else is there.
TEST_F(GuestCageLeftoversTest, ACageIsJudgedByItsWardensLeafAndWhatElseRunsInIt) {
    using Verdict = GuestCageLeftovers::Verdict;
    struct Row {
        const char* name;
        std::vector<std::string> leaves;
        // The leaf the program is in; none when empty.
        std::string programIn;
        Verdict verdict;
    };
    const Row rows[] = {
        {"whole, its warden in its leaf", {"warden", "guest", "programs"}, "warden", Verdict::kept},
        {"whole, its warden gone", {"warden", "guest", "programs"}, "", Verdict::leftOver},
        {"whole, its warden gone and a program left",
         {"warden", "guest", "programs"},
         "programs",
         Verdict::leftOver},
        {"being made, its warden in its leaf", {"warden"}, "warden", Verdict::kept},
        {"being made, before its warden is in its leaf", {"warden"}, "", Verdict::empty},
        {"an end cut short, a program that entered meanwhile left",
         {"warden", "programs"},
         "programs",
         Verdict::leftOver},
        {"no warden's leaf, a program in it: a cgroup only named like a cage",
         {"guest", "programs"},
         "programs",
         Verdict::kept},
        {"no leaves, nothing in it", {}, "", Verdict::empty},
    };
    struct Shapes {
        fs::path folder;
        pid_t program = -1;
        ~Shapes() {
            if (program > 0)
                endChild(program);
            std::error_code error;
            for (const auto& cage : fs::directory_iterator(folder, error)) {
                if (!cage.is_directory(error))
                    continue;
                for (const char* leaf : {"warden", "guest", "programs"})
                    ::rmdir((cage.path() / leaf).c_str());
                ::rmdir(cage.path().c_str());
            }
            ::rmdir(folder.c_str());
        }
    } shapes{*pidsCgroupOf(::getpid()) / ("pelkovm-test-shapes-" + std::to_string(::getpid()))};
    ASSERT_EQ(::mkdir(shapes.folder.c_str(), 0755), 0) << std::strerror(errno);
    shapes.program = startSleeper();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path cage = shapes.folder / cageLikeName();
        ASSERT_EQ(::mkdir(cage.c_str(), 0755), 0) << std::strerror(errno);
        for (const std::string& leaf : row.leaves)
            ASSERT_EQ(::mkdir((cage / leaf).c_str(), 0755), 0) << std::strerror(errno);
        const fs::path programIn = row.programIn.empty() ? shapes.folder : cage / row.programIn;
        ASSERT_TRUE(writeCgroupFile(programIn / "cgroup.procs", std::to_string(shapes.program)));
        EXPECT_EQ(nameOf(GuestCageLeftovers::judge(cage)), nameOf(row.verdict));
    }
}

// A start that finds a cage being made (its warden's leaf made, empty at the first look) leaves it
// once its warden is in, and says nothing of it: a start beside it costs it nothing. The cage's
// folder in another hierarchy, held by a program, keeps the start's look going until the warden
// is in; an empty leaf there that the start removes tells the test when it has looked.
TEST_F(GuestCageLeftoversTest, AStartLeavesACageBeingMadeToItsWardenAndNamesItNot) {
    const std::vector<fs::path> others = otherHierarchies();
    if (others.empty())
        GTEST_SKIP()
            << "The host has no cgroup hierarchy apart from the pids one to hold a cage's folder in.";
    const std::string name = cageLikeName();
    const fs::path tasks = *pidsCgroupOf(::getpid()) / name;
    const fs::path elsewhere = others.front() / name;
    struct Made {
        std::vector<fs::path> folders;
        pid_t holder = startSleeper();
        pid_t warden = startSleeper();
        ~Made() {
            endChild(warden);
            endChild(holder);
            GuestCageLeftovers::end(folders, ProcessTree::Clock::now() + waitLimit);
        }
    } made{{tasks, elsewhere}};
    // A start meanwhile (another test's) may remove what it reads empty, which is then made again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "The cage went before the program was in it, each time.";
        for (const fs::path& folder : {tasks, tasks / "warden", elsewhere, elsewhere / "guest"})
            ::mkdir(folder.c_str(), 0755);
        if (writeCgroupFile(elsewhere / "guest" / "cgroup.procs", std::to_string(made.holder)) &&
            fs::exists(tasks / "warden"))
            break;
    }
    ASSERT_EQ(::mkdir((elsewhere / "programs").c_str(), 0755), 0) << std::strerror(errno);

    Warden& start = startWarden(false);
    ASSERT_TRUE(runMainLoopUntil([&] { return !fs::exists(elsewhere / "programs"); }, waitLimit))
        << "No start looked at the cage being made.";
    ASSERT_TRUE(writeCgroupFile(tasks / "warden" / "cgroup.procs", std::to_string(made.warden)))
        << "The start removed the cage being made.";
    EXPECT_TRUE(guestCgroup(start).parent_path().filename().string().starts_with(cagePrefix));
    const std::string log = fileContents(start.folder / "log");
    EXPECT_EQ(log.find(name), std::string::npos) << log;
    EXPECT_TRUE(runs(made.warden));
    EXPECT_TRUE(fs::exists(tasks / "warden"));
    EXPECT_EQ(stop(start), 0);
}

// A start by a user who may not end a left cage (root's, a program in it running on) leaves it
// alone, rather than waiting on it until its deadline and then naming it.
TEST_F(GuestCageLeftoversTest, AStartLeavesALeftCageItMayNotEndAlone) {
    const fs::path cage = *pidsCgroupOf(::getpid()) / cageLikeName();
    struct Made {
        fs::path cage;
        pid_t program = startSleeper();
        ~Made() {
            endChild(program);
            GuestCageLeftovers::end({cage}, ProcessTree::Clock::now() + waitLimit);
        }
    } made{cage};
    // Made as a killed warden leaves it; a start meanwhile (another test's) may have ended it
    // before the program was in, and it is made again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "The cage went before the program was in it, each time.";
        for (const char* leaf : {"", "warden", "guest", "programs"})
            ::mkdir((cage / leaf).c_str(), 0755);
        if (writeCgroupFile(cage / "programs" / "cgroup.procs", std::to_string(made.program)) &&
            fs::exists(cage / "warden"))
            break;
    }
    const std::string said = pelko::testing::runUnprivileged(m_folder.path().toStdString(), [] {
        std::string sentences;
        for (const std::string& sentence :
             GuestCageLeftovers::endLeft(ProcessTree::Clock::now() + std::chrono::seconds(2)))
            sentences += sentence + "\n";
        return sentences;
    });
    EXPECT_EQ(said.find(cage.filename().string()), std::string::npos) << said;
}

// A guest that runs under a real-time policy may not enter a cpu cgroup that has no real-time
// runtime of its own (a new cage's): it runs outside its cage, which is ended, and the warden says so.
TEST_F(GuestCageLeftoversTest, AGuestTheHostKeepsOutOfItsCageRunsUnboundedAndItIsSaid) {
    const auto cpu = cgroupOf(::getpid(), "cpu");
    if (!cpu || !fs::exists(*cpu / "cpu.rt_runtime_us") || fileContents(*cpu / "cpu.rt_runtime_us") == "0\n")
        GTEST_SKIP() << "The host schedules no real-time tasks in cpu cgroups of their own.";
    Warden& warden = startWarden(false, true);
    const fs::path guest = guestCgroup(warden);
    EXPECT_FALSE(guest.parent_path().filename().string().starts_with(cagePrefix)) << guest;
    const std::string log = fileContents(warden.folder / "log");
    const std::string said =
        "pelkovm-guest: the guest runs unbounded: the host refused to move it into its cage ('" +
        (*cpu / cagePrefix).string();
    // A cage another test holds may be named before it: every start judges what is left.
    const auto at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("/guest': Invalid argument), so the cage was ended.\n", at), std::string::npos) << log;
    const auto named = log.find(cagePrefix, at);
    ASSERT_NE(named, std::string::npos);
    const std::string cage = log.substr(named, cagePrefix.size() + 16);
    EXPECT_FALSE(fs::exists(*cpu / cage)) << cage;
    EXPECT_FALSE(fs::exists(*pidsCgroupOf(::getpid()) / cage)) << cage;
    EXPECT_TRUE(runs(warden.pid));
    EXPECT_EQ(stop(warden), 0);
}

}  // namespace
}  // namespace pelko::platform
