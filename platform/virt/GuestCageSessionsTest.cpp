// Machines started from sessions in cgroups of their own that share one cgroup of a hierarchy, as
// the sessions and services of a cgroup v1 host share the freezer cgroup its service manager leaves
// them in: each start leaves the other machine's cage whole, and programs start in both. Real
// machines started from real cgroups: root on a host with a cgroup hierarchy for each controller.
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/RunningMachineTestSupport.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::platform {
namespace {

using testing::failureOf;
using testing::onQueue;

constexpr const char* controllers[] = {"pids", "cpu", "memory", "freezer"};

// This process's cgroup in the hierarchy of each controller a cage uses, where the host has one.
struct Hierarchy {
    std::string controller;
    fs::path own;
};
std::vector<Hierarchy> ownHierarchies() {
    std::vector<Hierarchy> found;
    for (const char* controller : controllers)
        if (const auto folder = cgroupOf(::getpid(), controller))
            found.push_back({controller, *folder});
    return found;
}

// A cgroup of the test's below this process's, made for as long as it is held.
class TestCgroup {
public:
    explicit TestCgroup(fs::path folder) : m_folder(std::move(folder)) {
        if (::mkdir(m_folder.c_str(), 0755) != 0)
            ADD_FAILURE() << m_folder << ": " << std::strerror(errno);
    }
    ~TestCgroup() { ::rmdir(m_folder.c_str()); }
    const fs::path& folder() const { return m_folder; }

private:
    fs::path m_folder;
};

fs::path testCgroupName(const fs::path& parent, const std::string& name) {
    return parent / ("pelkovm-test-" + std::to_string(::getpid()) + "-" + name);
}

// A session's cgroups: one of its own below this process's in each hierarchy but the shared one,
// where it is in `shared` (a cgroup of the test's, so that no start but these sessions' looks in
// it). While placed, this process (all its threads) is in them, and so is every process it starts;
// then it goes back to its own.
class Session {
public:
    Session(const std::vector<Hierarchy>& hierarchies, const Hierarchy& sharedIn, const fs::path& shared,
            const std::string& name)
        : m_hierarchies(hierarchies) {
        for (const Hierarchy& hierarchy : hierarchies) {
            if (hierarchy.controller == sharedIn.controller)
                m_folders.push_back(shared);
            else
                m_folders.push_back(m_made.emplace_back(testCgroupName(hierarchy.own, name)).folder());
        }
    }
    ~Session() { leave(); }

    bool enter() const {
        bool entered = true;
        for (const fs::path& folder : m_folders)
            entered = writeCgroupFile(folder / "cgroup.procs", std::to_string(::getpid())) && entered;
        return entered;
    }
    void leave() const {
        for (const Hierarchy& hierarchy : m_hierarchies)
            writeCgroupFile(hierarchy.own / "cgroup.procs", std::to_string(::getpid()));
    }

private:
    std::vector<Hierarchy> m_hierarchies;
    std::vector<fs::path> m_folders;
    std::deque<TestCgroup> m_made;
};

class GuestCageSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        if (auto probe = GuestCage::make(GuestBounds{}))
            probe->end(ProcessTree::Clock::now() + std::chrono::seconds(60));
        else
            GTEST_SKIP() << "This host lets no process make a pids cgroup: a guest runs without a cage.";
    }

    void TearDown() override {
        for (const auto& machine : m_machines)
            if (machine)
                stop(*machine);
        m_machines.clear();
        EXPECT_EQ(testing::childProcesses(), std::vector<int>{}) << "A guest outlived its machine.";
    }

    fs::path scratch() const { return fs::path(m_folder.path().toStdString()); }

    // A machine of its own folder, started; nothing when it did not start.
    std::shared_ptr<VirtualMachine> startMachine(const std::string& name) {
        fs::create_directories(scratch() / name);
        auto machine = std::make_shared<VirtualMachine>(testing::makeInstalledConfiguration(scratch() / name),
                                                        DispatchQueue::makeSerial("test.machine." + name));
        m_machines.push_back(machine);
        const std::string failure = failureOf(
            onQueue(*machine, [](VirtualMachine& m, Completion<void> done) { m.start(std::move(done)); }));
        EXPECT_EQ(failure, "") << name;
        return failure.empty() ? machine : nullptr;
    }

    static std::string stop(VirtualMachine& machine) {
        return failureOf(
            onQueue(machine, [](VirtualMachine& m, Completion<void> done) { m.stop(std::move(done)); }));
    }

    // What a program started in the machine printed, or the guest's whole reply when it did not
    // answer with the program's outcome.
    static std::string run(VirtualMachine& machine, const std::string& command) {
        const std::string reply = testing::agentRequest(machine, "POST", "/api/v1/exec",
                                                        nlohmann::json{{"command", command}}.dump());
        const auto body = reply.find("\r\n\r\n");
        if (!reply.starts_with("HTTP/1.1 200") || body == std::string::npos)
            return reply;
        const auto outcome = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
        return outcome.is_object() && outcome.contains("stdout") ? outcome["stdout"].get<std::string>()
                                                                 : reply;
    }

    QTemporaryDir m_folder;
    // Runtime folders of our own, as the machine tests have.
    pelko::testing::ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_folder.path().toStdString()};
    std::vector<std::shared_ptr<VirtualMachine>> m_machines;
};

// Two machines, each started from a session of its own that shares one cgroup with the other: the
// second start leaves the first's cage whole in the shared hierarchy, so programs start in both.
TEST_F(GuestCageSessionsTest, MachinesFromSessionsSharingACgroupKeepEachOthersCages) {
    const std::vector<Hierarchy> hierarchies = ownHierarchies();
    std::set<fs::path> apart;
    for (const Hierarchy& hierarchy : hierarchies)
        apart.insert(hierarchy.own);
    if (hierarchies.size() != std::size(controllers) || apart.size() != hierarchies.size())
        GTEST_SKIP() << "The host has no cgroup hierarchy of its own for each of the pids, cpu, memory and "
                        "freezer controllers (cgroup v1): no session shares a part of its cgroups alone.";
    struct Row {
        const char* name;
        std::string shared;
    };
    const Row rows[] = {
        {"sharing a freezer cgroup", "freezer"},
        {"sharing a memory cgroup", "memory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Hierarchy& sharedIn = *std::ranges::find(hierarchies, row.shared, &Hierarchy::controller);
        const TestCgroup shared(testCgroupName(sharedIn.own, "shared"));
        Session first(hierarchies, sharedIn, shared.folder(), "first");
        Session second(hierarchies, sharedIn, shared.folder(), "second");
        ASSERT_TRUE(first.enter());
        const auto firstMachine = startMachine(std::string("first-") + row.shared);
        first.leave();
        ASSERT_TRUE(firstMachine);
        ASSERT_TRUE(second.enter());
        const auto secondMachine = startMachine(std::string("second-") + row.shared);
        second.leave();
        ASSERT_TRUE(secondMachine);

        EXPECT_EQ(run(*firstMachine, "echo alive"), "alive\n");
        EXPECT_EQ(run(*secondMachine, "echo alive"), "alive\n");
        EXPECT_EQ(stop(*secondMachine), "");
        EXPECT_EQ(stop(*firstMachine), "");
        m_machines.clear();
    }
}

}  // namespace
}  // namespace pelko::platform
