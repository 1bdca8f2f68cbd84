// What a guest's programs make stays within its machine: a program the cage cannot take is not
// started (it would run in the guest's own room), and files in the guest's /dev/shm and a tmpfs a
// program mounted go with the machine, never reaching the host's mount table. Both need root (a
// cage, a mount namespace); they fail rather than skip where CI says root is there.
#include "platform/testing/FileContents.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/RunningMachineTestSupport.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::platform {
namespace {

using testing::failureOf;
using testing::onQueue;

// A mount table (/proc/PID/mountinfo): each mount's point, as written there, and its whole line
// (the mount's and its file system's options, the size among them, included).
struct Mount {
    std::string point;
    std::string line;
};
std::vector<Mount> mountTable(const fs::path& table) {
    std::vector<Mount> mounts;
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        mounts.push_back({point, line});
    }
    return mounts;
}

// The lines of this process's mount table that mount /dev/shm.
std::vector<std::string> shmMounts() {
    std::vector<std::string> lines;
    for (const Mount& mount : mountTable("/proc/self/mountinfo"))
        if (mount.point == "/dev/shm")
            lines.push_back(mount.line);
    return lines;
}

// The size option of a mount table's line ("size=24682076k"); empty where it has none.
std::string sizeIn(const std::string& line) {
    const auto at = line.rfind("size=");
    return at == std::string::npos ? std::string() : line.substr(at, line.find(',', at) - at);
}

// Whether `point` is a mount point in the test's mount table or in that of the host's first process.
bool mountedOnTheHost(const fs::path& point) {
    for (const char* table : {"/proc/self/mountinfo", "/proc/1/mountinfo"})
        for (const Mount& mount : mountTable(table))
            if (mount.point == point.string())
                return true;
    return false;
}

// A machine with an installed disk (512 MiB of memory) in a folder of the test's, as root.
class MachineProgramsContainedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        if (::geteuid() != 0) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "CI runs as root, which a guest's cage and mounts of its own need.";
            GTEST_SKIP() << "Only root may give a guest a cage and mounts of its own.";
        }
        fs::create_directories(scratch() / "vm");
        m_configuration = testing::makeInstalledConfiguration(scratch() / "vm");
    }

    // A test stops its machine itself; one it failed to is stopped here, whatever it says.
    void TearDown() override {
        if (m_machine)
            stop();
        m_machine.reset();
        EXPECT_EQ(testing::childProcesses(), std::vector<int>{}) << "A guest outlived its machine.";
    }

    fs::path scratch() const { return fs::path(m_folder.path().toStdString()); }

    void startMachine() {
        m_machine =
            std::make_shared<VirtualMachine>(m_configuration, DispatchQueue::makeSerial("test.machine"));
        ASSERT_EQ(failureOf(onQueue(*m_machine, [](VirtualMachine& m,
                                                   Completion<void> done) { m.start(std::move(done)); })),
                  "");
    }

    // Runs the shell command in the guest, waited for; the whole reply.
    std::string run(const std::string& command) {
        return testing::agentRequest(*m_machine, "POST", "/api/v1/exec",
                                     nlohmann::json{{"command", command}}.dump());
    }

    // The running guest: the first process below its warden.
    pid_t guestProcess() const { return ProcessTree::below(testing::childProcesses().at(0)).at(0).pid; }

    Result<void> stop() {
        return onQueue(*m_machine, [](VirtualMachine& m, Completion<void> done) { m.stop(std::move(done)); });
    }

    QTemporaryDir m_folder;
    // Runtime folders of our own, as the machine tests have.
    pelko::testing::ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_folder.path().toStdString()};
    std::shared_ptr<VirtualMachineConfiguration> m_configuration;
    std::shared_ptr<VirtualMachine> m_machine;
};

TEST_F(MachineProgramsContainedTest, AProgramTheCageCannotTakeIsNotStarted) {
    startMachine();
    const auto cage = GuestCage::ofProcess(guestProcess());
    ASSERT_TRUE(cage) << "The guest runs in no cage.";
    // The programs' leaf is gone, as a host's administrator or a tool that sweeps cgroups could
    // remove it: the guest's descriptors on it refuse every process from here on.
    for (const fs::path& folder : cage->folders())
        ASSERT_EQ(::rmdir((folder / "programs").c_str()), 0) << std::strerror(errno);

    const fs::path ran = scratch() / "ran";
    const std::string reply = run("echo ran > " + ran.string());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500")) << reply;
    EXPECT_NE(reply.find("could not be put within the VM's bounds"), std::string::npos) << reply;
    EXPECT_FALSE(fs::exists(ran)) << "The program ran in the guest's own room.";
    EXPECT_EQ(failureOf(stop()), "");
}

TEST_F(MachineProgramsContainedTest, MemoryBackedFilesGoWithTheMachine) {
    const fs::path shared = fs::path("/dev/shm") / ("pelkovm-test-" + std::to_string(::getpid()));
    const fs::path mounted = scratch() / "mounted";
    fs::create_directory(mounted);
    startMachine();
    const std::string reply =
        run("head -c 1048576 /dev/zero > " + shared.string() + " && mount -t tmpfs tmpfs " +
            mounted.string() + " && echo kept > " + mounted.string() + "/file && cat " + mounted.string() +
            "/file && wc -c < " + shared.string() + " && df -B1 --output=size /dev/shm | tail -n 1");
    const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply;
    EXPECT_EQ(body.value("exitCode", -1), 0) << reply;
    // The guest sees what it made, its /dev/shm as large as the machine's memory.
    EXPECT_EQ(body.value("stdout", ""), "kept\n1048576\n" + std::to_string(512ull << 20) + "\n") << reply;
    EXPECT_FALSE(fs::exists(shared)) << "The guest's /dev/shm is the host's.";
    EXPECT_FALSE(mountedOnTheHost(mounted)) << "The guest's mount is in the host's mount table.";

    ASSERT_EQ(failureOf(stop()), "");
    EXPECT_FALSE(fs::exists(shared)) << "A file of the guest's /dev/shm outlived the machine.";
    EXPECT_FALSE(mountedOnTheHost(mounted)) << "A tmpfs the guest mounted outlived the machine.";
    // What a guest that shared the host's mounts left there.
    fs::remove(shared);
    while (mountedOnTheHost(mounted) && ::umount2(mounted.c_str(), MNT_DETACH) == 0) {
    }
}

// A program running as root in the guest that unmounts the guest's /dev/shm finds nothing of the
// host's below it: its remount of what is there changes nothing of the host's /dev/shm.
TEST_F(MachineProgramsContainedTest, TheGuestsShmHasNothingOfTheHostsBelowIt) {
    const std::vector<std::string> host = shmMounts();
    ASSERT_FALSE(host.empty()) << "The host has no /dev/shm of its own to keep.";
    // A little larger than the host's, so that a remount that reached it would harm no one.
    const std::string hostSize = sizeIn(host.back());
    ASSERT_TRUE(hostSize.ends_with("k")) << host.back();
    const std::string otherSize =
        "size=" + std::to_string(std::stoull(hostSize.substr(5, hostSize.size() - 6)) + 1024) + "k";
    startMachine();
    const std::string reply = run("umount /dev/shm; mount -o remount," + otherSize + " /dev/shm; true");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_EQ(shmMounts(), host) << "The guest reached the host's /dev/shm.";
    ASSERT_EQ(failureOf(stop()), "");
    const std::vector<std::string> after = shmMounts();
    EXPECT_EQ(after, host) << "The host's /dev/shm kept what the guest did to it.";
    // What a guest that reached the host's /dev/shm did to it, undone.
    if (!after.empty() && sizeIn(after.back()) != hostSize) {
        EXPECT_EQ(std::system(("mount -o remount," + hostSize + " /dev/shm").c_str()), 0);
    }
}

}  // namespace
}  // namespace pelko::platform
