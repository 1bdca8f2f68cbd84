// A VM made and installed by quenby itself, booted from its bundle as every VM process boots it:
// the guest's four ports answer, a pause stalls them, and a state saved into the bundle comes back
// with the guest's clipboard and queued files as they were.
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMConfigurationBuilder.h"
#include "peers/quenby/QuenbyTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/VirtualMachine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

using namespace pelko;
namespace fs = std::filesystem;
using pelko::testing::builtProgram;
using pelko::testing::runToEnd;
using State = platform::VirtualMachine::State;

namespace {

// The guest's keeper removes its runtime folder once the guest has ended, a moment after the
// stop completes: wait for that (a minute at most) rather than look at once.
bool removedSoon(const fs::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (fs::exists(folder)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the operation on the machine's queue, where the machine is used, and waits for its end.
std::string failureOf(
    platform::VirtualMachine& machine,
    const std::function<void(platform::VirtualMachine&, platform::Completion<void>)>& operation) {
    auto done = std::make_shared<std::promise<platform::Result<void>>>();
    auto outcome = done->get_future();
    machine.queue().async([&machine, operation, done] {
        operation(machine, [done](platform::Result<void> result) { done->set_value(std::move(result)); });
    });
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return "The operation did not end within a minute.";
    const auto result = outcome.get();
    return result.ok() ? "" : result.errorMessage();
}

std::string start(platform::VirtualMachine& machine) {
    return failureOf(machine, [](auto& m, auto done) { m.start(std::move(done)); });
}
std::string pause(platform::VirtualMachine& machine) {
    return failureOf(machine, [](auto& m, auto done) { m.pause(std::move(done)); });
}
std::string resume(platform::VirtualMachine& machine) {
    return failureOf(machine, [](auto& m, auto done) { m.resume(std::move(done)); });
}
std::string stop(platform::VirtualMachine& machine) {
    return failureOf(machine, [](auto& m, auto done) { m.stop(std::move(done)); });
}

// A descriptor of the test that it closes.
class Connection {
public:
    explicit Connection(int fd) : m_fd(fd) {}
    Connection(Connection&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ~Connection() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

    void send(const std::string& bytes) const {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Whether bytes (or the end) arrive within the time.
    bool readable(std::chrono::milliseconds within) const {
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, int(within.count())) > 0;
    }
    // The bytes that arrive next, or "" at the end or after 30 s of silence.
    std::string readSome() const {
        if (!readable(std::chrono::seconds(30)))
            return "";
        char buffer[4096];
        const ssize_t count = ::read(m_fd, buffer, sizeof buffer);
        return count > 0 ? std::string(buffer, std::size_t(count)) : "";
    }
    std::string readToEnd() const {
        std::string all;
        for (std::string part; !(part = readSome()).empty();)
            all += part;
        return all;
    }

private:
    int m_fd;
};

Connection connectTo(platform::VirtualMachine& machine, std::uint32_t port) {
    std::promise<platform::Result<platform::VirtioSocketConnection>> done;
    auto outcome = done.get_future();
    machine.queue().async([&] {
        machine.socketDevices().at(0)->connect(
            port, [&done](platform::Result<platform::VirtioSocketConnection> result) {
                done.set_value(std::move(result));
            });
    });
    auto connection = outcome.get().value();
    return Connection(::dup(connection.fileDescriptor()));
}

std::string agentRequest(platform::VirtualMachine& machine, const std::string& path) {
    const Connection connection = connectTo(machine, 5000);
    connection.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return connection.readToEnd();
}

class QuenbyBootTest : public ::testing::Test {
protected:
    QuenbyBootTest() {
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("HOME", m_home.path());
        m_environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
        // The guest's disk contents ("/" of the guest) stay inside the test's home.
        ::setenv("XDG_DATA_HOME", m_home.filePath("data").toLocal8Bit().constData(), 1);
    }

    void SetUp() override {
        const QString image = m_home.filePath("Test.ipsw");
        ASSERT_EQ(
            runToEnd(builtProgram("pelkovm-restore-image"),
                     {image, "--min-cpus", "1", "--min-memory", "1G", "--payload", "256K"}, m_environment)
                .exitCode,
            0);
        ASSERT_EQ(runToEnd(QUENBY_PATH,
                           {"create", "Demo", "--restore-image", image, "--cpus", "1", "--memory", "1G",
                            "--disk", "20G"},
                           m_environment)
                      .exitCode,
                  0);
        ASSERT_EQ(runToEnd(QUENBY_PATH, {"install", "Demo"}, m_environment).exitCode, 0);
    }

    // A machine of the bundle as it is on disk now, built as every VM process builds it.
    std::shared_ptr<platform::VirtualMachine> bootableMachine() {
        const kit::VMFileLayout layout(bundle());
        const auto configuration = kit::VMConfigurationBuilder(layout, kit::VMConfigStore(layout).load())
                                       .makeConfiguration(true, false, std::nullopt);
        return std::make_shared<platform::VirtualMachine>(configuration,
                                                          platform::DispatchQueue::makeSerial("test.boot"));
    }

    std::pair<int, std::string> guestCtl(const platform::VirtualMachine& machine, const QStringList& action) {
        const auto outcome =
            runToEnd(builtProgram("pelkovm-guest"),
                     QStringList{"ctl", QString::fromStdString(machine.runtimeFolder()->string())} + action,
                     m_environment);
        return {outcome.exitCode, outcome.out};
    }

    fs::path bundle() const { return fs::path(m_home.path().toStdString()) / "VMs/Demo.PelkoVM"; }

    QTemporaryDir m_home;
    // The guest's runtime folder is the test's own, so no parallel test can reclaim its name.
    pelko::testing::ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_home.path().toStdString()};
    QProcessEnvironment m_environment;
};

TEST_F(QuenbyBootTest, TheGuestAnswersOnItsFourPortsStallsWhilePausedAndComesBackFromItsSavedState) {
    const auto saveFile = kit::VMFileLayout(bundle()).suspendStateURL();
    const fs::path hostFile = fs::path(m_home.path().toStdString()) / "report.txt";
    std::ofstream(hostFile) << "quarterly numbers";
    fs::path runtimeFolder;
    {
        const auto machine = bootableMachine();
        ASSERT_EQ(start(*machine), "");
        runtimeFolder = *machine->runtimeFolder();
        EXPECT_TRUE(machine->guestAddress()->starts_with("127."));

        // 5000: the agent's API.
        EXPECT_TRUE(agentRequest(*machine, "/health").starts_with("HTTP/1.1 200"));
        // 5001: the tunnel to a program listening in the guest (an echo server), half-close
        // included.
        const auto [listened, port] = guestCtl(*machine, {"listen", "0"});
        ASSERT_EQ(listened, 0);
        const Connection tunnel = connectTo(*machine, 5001);
        tunnel.send("CONNECT " + std::to_string(std::stoi(port)) + "\r\n");
        EXPECT_EQ(tunnel.readSome(), "OK\r\n");
        tunnel.send("through the tunnel");
        ::shutdown(tunnel.fd(), SHUT_WR);
        EXPECT_EQ(tunnel.readToEnd(), "through the tunnel");
        // 5002: presence greets.
        EXPECT_TRUE(connectTo(*machine, 5002).readSome().starts_with("PelkoTools"));
        // 5003: the event stream opens with the guest's state, one JSON object a line.
        const Connection events = connectTo(*machine, 5003);
        std::string first = events.readSome();
        ASSERT_NE(first.find('\n'), std::string::npos) << first;
        EXPECT_TRUE(nlohmann::json::parse(first.substr(0, first.find('\n'))).contains("type")) << first;

        ASSERT_EQ(guestCtl(*machine, {"set-clipboard", "copied before the save"}).first, 0);
        const auto [queued, guestPath] = guestCtl(*machine, {"queue-file", QString::fromStdString(hostFile)});
        ASSERT_EQ(queued, 0);

        // A request made while the machine is paused stalls until it resumes.
        ASSERT_EQ(pause(*machine), "");
        const Connection stalled = connectTo(*machine, 5000);
        stalled.send("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_FALSE(stalled.readable(std::chrono::milliseconds(200)));
        ASSERT_EQ(resume(*machine), "");
        EXPECT_TRUE(stalled.readToEnd().starts_with("HTTP/1.1 200"));

        ASSERT_EQ(pause(*machine), "");
        ASSERT_EQ(
            failureOf(*machine, [&](auto& m, auto done) { m.saveMachineState(saveFile, std::move(done)); }),
            "");
        ASSERT_EQ(stop(*machine), "");
        EXPECT_EQ(machine->state(), State::stopped);
    }
    EXPECT_TRUE(fs::exists(saveFile));
    EXPECT_TRUE(removedSoon(runtimeFolder));

    const auto machine = bootableMachine();
    ASSERT_EQ(
        failureOf(*machine, [&](auto& m, auto done) { m.restoreMachineState(saveFile, std::move(done)); }),
        "");
    EXPECT_EQ(machine->state(), State::paused);
    ASSERT_EQ(resume(*machine), "");
    EXPECT_TRUE(agentRequest(*machine, "/api/v1/clipboard").ends_with("\r\n\r\ncopied before the save"));
    EXPECT_NE(agentRequest(*machine, "/api/v1/files").find("report.txt"), std::string::npos);
    runtimeFolder = *machine->runtimeFolder();
    ASSERT_EQ(stop(*machine), "");
    EXPECT_TRUE(removedSoon(runtimeFolder));
}

}  // namespace
