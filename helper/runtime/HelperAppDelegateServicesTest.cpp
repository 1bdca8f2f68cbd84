// The services of a running VM, seen from outside the real helper process: its automation socket
// answers while the VM runs and reaches the guest through the helper's own client, the saved
// forwards run as the network mode allows and stay saved, and everything is gone once the helper
// has suspended the VM and quit.
#include "helper/runtime/HelperProcessTestSupport.h"
#include "helper/runtime/HostAPIServiceTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/testing/FreePort.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/BridgedNetworkInterface.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelko::helper {
namespace {

using pelko::testing::freeLoopbackPort;

namespace fs = std::filesystem;
using helper::testing::exchange;
using helper::testing::HelperProcess;
using helper::testing::HelperSandbox;
using helper::testing::StateRecorder;
using kit::PortForwardConfig;
using pelko::testing::runMainLoopUntil;

// Cuts after the first blank line, whose four characters the offset skips. A reply without one
// comes back whole, so a failed comparison shows what really arrived.
std::string bodyOf(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(end + 4);
}

// Owns one descriptor and closes it when it goes out of scope. Copying is ruled out because two
// owners would close the same number twice.
class Socket {
public:
    // Close-on-exec keeps the descriptor out of the helper processes the tests start; an inherited
    // copy would hold a port or connection open after this object has closed its own.
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (m_fd < 0)
            throw std::runtime_error("No socket.");
    }
    ~Socket() { ::close(m_fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Port and address go in network byte order. Port 0 passed to bind makes the system pick a free
// port, which TakenPort relies on.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Held by this test, so a forward of this host port cannot listen.
class TakenPort {
public:
    TakenPort() {
        auto address = loopback(0);
        socklen_t length = sizeof address;
        // Each step runs only if the one before it succeeded. The last one overwrites the address
        // with the port the system chose, which is still 0 before that. On a throw the socket
        // member is closed, as it is already constructed.
        if (::bind(m_socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_socket.fd(), 1) != 0 ||
            ::getsockname(m_socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("No port to hold.");
        m_port = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return m_port; }

private:
    // The port stays taken for as long as this object lives, so it has to outlive the helper that
    // tries to use it.
    Socket m_socket;
    std::uint16_t m_port = 0;
};

// Tells only that something listens on the loopback port; the connection is closed again on
// return, with nothing sent.
bool accepts(std::uint16_t port) {
    const Socket socket;
    const auto address = loopback(port);
    return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Writes the text, half-closes and reads until the peer closes.
std::string roundTrip(std::uint16_t port, const std::string& text) {
    // Failures come back as text in parentheses, so a test's comparison fails and prints the
    // reason.
    const Socket socket;
    const auto address = loopback(port);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return "(refused)";
    if (::write(socket.fd(), text.data(), text.size()) != ssize_t(text.size()))
        return "(short write)";
    ::shutdown(socket.fd(), SHUT_WR);
    std::string received;
    char buffer[4096];
    // Ends when the peer closes or on a read error, and returns whatever came until then. The
    // half-close above is what tells an echoing peer that the text is complete.
    for (ssize_t n; (n = ::read(socket.fd(), buffer, sizeof buffer)) > 0;)
        received.append(buffer, std::size_t(n));
    return received;
}

// Every call makes a new id, so a test has to keep the forwards it saved in order to compare them
// with the record later.
PortForwardConfig forward(std::uint16_t hostPort, std::uint16_t guestPort, bool enabled) {
    return {QUuid::createUuid(), hostPort, guestPort, enabled};
}

class HelperAppDelegateServicesTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no helper starts on a host where
    // the notification centre cannot be opened.
    void SetUp() override { ASSERT_NO_THROW(platform::DistributedNotificationCenter::defaultCenter()); }

    // Loads from disk on every call. The helper writes its record in the background, so the tests
    // read the final state after it has exited.
    static kit::VMStoredConfig config(const fs::path& bundle) {
        return kit::VMConfigStore(kit::VMFileLayout(bundle)).load();
    }
    // Loads, changes and saves in the test's own process, outside the helper's write queue. The
    // tests call it before they start a helper, so the two do not write at the same time.
    static void changeConfig(const fs::path& bundle,
                             const std::function<void(kit::VMStoredConfig&)>& change) {
        const kit::VMConfigStore store{kit::VMFileLayout(bundle)};
        auto stored = store.load();
        change(stored);
        store.save(stored);
    }

    // A fixture member, so it outlives the helpers and recorders, which are locals of the test
    // bodies.
    HelperSandbox m_sandbox;
};

TEST_F(HelperAppDelegateServicesTest, TheAutomationSocketServesWhileTheVMRunsAndGoesWithIt) {
    const auto bundle = m_sandbox.makeInstalledVM("Socket VM");
    // The socket is named after the bundle, extension included: "Socket VM.PelkoVM" gives "Socket
    // VM.PelkoVM.sock".
    const fs::path socket = m_sandbox.root() / "home/.local/share/PelkoVM/api/Socket VM.PelkoVM.sock";
    // Made before the helper starts, so that the change to running cannot pass unnoticed.
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, {"--vm-bundle", QString::fromStdString(bundle.string())});

    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    // The running state may be seen before the services are up, so the socket file needs a wait of
    // its own.
    ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(socket); })) << helper.output().toStdString();
    EXPECT_EQ(bodyOf(exchange(socket, {"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"})),
              R"({"status":"ok"})");
    EXPECT_EQ(bodyOf(exchange(socket, {"GET /api/v1/apps/frontmost HTTP/1.1\r\nHost: localhost\r\n\r\n"})),
              R"({"bundleId":"com.apple.finder"})");

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_FALSE(fs::exists(socket));
    // Fetched again after the exit, so it includes the lines written during shutdown.
    const QString output = helper.output();
    EXPECT_TRUE(output.contains("HostAPIService: Listening on " + QString::fromStdString(socket.string())))
        << output.toStdString();
    EXPECT_TRUE(output.contains("PelkoVMHelper: Services started for 'Socket VM'")) << output.toStdString();
    // Stopped in order, the automation socket after the others.
    const auto folders = output.indexOf("[FolderShareService] Stopped");
    const auto socketStopped = output.indexOf("HostAPIService: Stopped");
    // Needed besides the comparison below: indexOf gives -1 for a missing line, and any position
    // of the socket line would count as later than that.
    EXPECT_GE(folders, 0) << output.toStdString();
    EXPECT_GT(socketStopped, folders) << output.toStdString();
}

// Two bundles of the same name in two folders: the VM that runs first keeps the automation socket
// while the second runs and after it has gone.
TEST_F(HelperAppDelegateServicesTest, ANamesakeFromAnotherFolderLeavesTheRunningVMItsAutomationSocket) {
    const fs::path elsewhere = m_sandbox.root() / "home/Elsewhere/Twin.PelkoVM";
    fs::create_directories(elsewhere.parent_path());
    // Moves the first bundle out of the install folder, so the next call can make a second one
    // with the same name there.
    fs::rename(m_sandbox.makeInstalledVM("Twin"), elsewhere);
    const auto first = m_sandbox.makeInstalledVM("Twin");
    // Both VMs lead to this one path, since it depends on the bundle's name and not on its folder.
    const fs::path socket = m_sandbox.root() / "home/.local/share/PelkoVM/api/Twin.PelkoVM.sock";
    // The guest's working folder, which lies in its own bundle.
    const auto guestFolder = [&] {
        const std::string command = R"({"command":"pwd"})";
        // Content-Length is taken from the command text, 17 bytes for this one, so the length
        // stays right if the command is changed.
        return bodyOf(exchange(socket, {"POST /api/v1/exec HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                        std::to_string(command.size()) + "\r\n\r\n" + command}));
    };
    // The recorders go by bundle path, the one thing that tells these two VMs apart.
    StateRecorder firstStates(first.string());
    StateRecorder secondStates(elsewhere.string());
    HelperProcess firstHelper(m_sandbox, {"--vm-bundle", QString::fromStdString(first.string())});
    ASSERT_TRUE(firstStates.waitForState("running")) << firstHelper.output().toStdString();
    ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(socket); })) << firstHelper.output().toStdString();
    const std::string firstGuest = guestFolder();
    // Establishes that this answer comes from the installed bundle and not from the one under
    // Elsewhere; the equality checks below mean something only because of that.
    EXPECT_NE(firstGuest.find("/VMs/Twin.PelkoVM/"), std::string::npos) << firstGuest;

    HelperProcess secondHelper(m_sandbox, {"--vm-bundle", QString::fromStdString(elsewhere.string())});
    ASSERT_TRUE(secondStates.waitForState("running")) << secondHelper.output().toStdString();
    // The socket file exists already and belongs to the first helper, so it says nothing about the
    // second; the log line does.
    ASSERT_TRUE(runMainLoopUntil([&] { return secondHelper.output().contains("Services started"); }))
        << secondHelper.output().toStdString();
    EXPECT_TRUE(secondHelper.output().contains("HostAPIService: Socket name in use by another server: " +
                                               QString::fromStdString(socket.string())))
        << secondHelper.output().toStdString();
    // The same folder as before shows that the second helper did not take the socket over.
    EXPECT_EQ(guestFolder(), firstGuest);

    secondHelper.sendSignal(SIGTERM);
    EXPECT_EQ(secondHelper.waitForExit(), 0) << secondHelper.output().toStdString();
    // Asked again after the second helper has quit: its shutdown must leave alone a socket file it
    // does not own.
    EXPECT_EQ(guestFolder(), firstGuest);
    firstHelper.sendSignal(SIGTERM);
    EXPECT_EQ(firstHelper.waitForExit(), 0) << firstHelper.output().toStdString();
    EXPECT_FALSE(fs::exists(socket));
}

// Three forwards to the same guest port cover the three cases: one that can run, one that is
// disabled and one whose host port is already taken. The last must not keep the others or the
// services from starting.
TEST_F(HelperAppDelegateServicesTest, NATRunsTheEnabledSavedForwardsAndKeepsEveryOne) {
    const auto bundle = m_sandbox.makeInstalledVM("Forwards VM");
    // Declared before the helper and therefore destroyed after it, so the port is held during the
    // helper's whole run.
    const TakenPort taken;
    // Chosen from the free host ports because the automatic mapping later wants the same number on
    // the host.
    const std::uint16_t guestPort = freeLoopbackPort();
    const std::vector<PortForwardConfig> saved{forward(freeLoopbackPort(), guestPort, true),
                                               forward(freeLoopbackPort(), guestPort, false),
                                               forward(taken.port(), guestPort, true)};
    changeConfig(bundle, [&](kit::VMStoredConfig& stored) { stored.portForwards = saved; });
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, {"--vm-bundle", QString::fromStdString(bundle.string())});
    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    ASSERT_TRUE(runMainLoopUntil([&] { return helper.output().contains("Services started"); }));

    // The listener appears only after the services have started, so the mapping has to notice a
    // port that opens while the VM runs.
    m_sandbox.guestCtl({"listen", QString::number(guestPort)});
    // The guest's listener echoes what it gets; the enabled forward carries it both ways.
    EXPECT_EQ(roundTrip(saved[0].hostPort, "through the forward"), "through the forward");
    EXPECT_FALSE(accepts(saved[1].hostPort));
    // The guest's listening port is also mapped automatically, to the same host port while free.
    EXPECT_TRUE(runMainLoopUntil([&] { return accepts(guestPort); })) << helper.output().toStdString();
    EXPECT_EQ(roundTrip(guestPort, "mapped"), "mapped") << helper.output().toStdString();

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    const QString output = helper.output();
    EXPECT_TRUE(output.contains("PelkoVMHelper: Port forwarding enabled (NAT mode)")) << output.toStdString();
    EXPECT_FALSE(output.contains("bridged mode")) << output.toStdString();
    // Compares the whole list: the disabled forward and the one that could not listen are still
    // there, and the automatic mapping has not been added.
    EXPECT_EQ(config(bundle).portForwards, saved);
    EXPECT_FALSE(accepts(saved[0].hostPort));
}

// The counterpart of the NAT test: the enabled forward must not listen, the bridge monitor must
// start and stop, and the record must keep both forwards. It is skipped where the host has nothing
// to bridge to.
TEST_F(HelperAppDelegateServicesTest, BridgedRunsNoSavedForwardAndWatchesTheHostLink) {
    const auto interfaces = platform::BridgedNetworkInterface::networkInterfaces();
    if (interfaces.empty())
        GTEST_SKIP() << "This host has no interface other than loopback to bridge to.";
    const std::string interface = interfaces.front().identifier();
    const auto bundle = m_sandbox.makeInstalledVM("Bridged VM");
    const std::vector<PortForwardConfig> saved{forward(freeLoopbackPort(), 80, true),
                                               forward(freeLoopbackPort(), 22, false)};
    changeConfig(bundle, [&](kit::VMStoredConfig& stored) {
        stored.portForwards = saved;
        // Names a real interface of this host, because startServices starts the monitor only when
        // the record has an identifier.
        stored.networkConfig = kit::NetworkConfig{kit::NetworkMode::bridged, interface};
    });
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, {"--vm-bundle", QString::fromStdString(bundle.string())});
    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    ASSERT_TRUE(runMainLoopUntil([&] { return helper.output().contains("Services started"); }));
    // Checked after the services have started, so a refusal means the forward was left out and not
    // that it is still to come.
    EXPECT_FALSE(accepts(saved[0].hostPort));

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    const QString output = helper.output();
    EXPECT_TRUE(output.contains("PelkoVMHelper: Port forwarding disabled (bridged mode)"))
        << output.toStdString();
    // Exactly one of the two mode lines may appear, as they come from the two branches of the same
    // condition.
    EXPECT_FALSE(output.contains("NAT mode")) << output.toStdString();
    EXPECT_TRUE(output.contains(QString::fromStdString(
        "[BridgeMonitorService] Monitoring host network for bridge interface '" + interface + "'")))
        << output.toStdString();
    EXPECT_TRUE(output.contains("[BridgeMonitorService] Stopped")) << output.toStdString();
    EXPECT_EQ(config(bundle).portForwards, saved);
}

TEST_F(HelperAppDelegateServicesTest, AnOlderRecordsSingleFolderIsShared) {
    const auto bundle = m_sandbox.makeInstalledVM("Legacy VM");
    const fs::path folder = m_sandbox.root() / "home/Shared";
    fs::create_directories(folder);
    changeConfig(bundle, [&](kit::VMStoredConfig& stored) {
        // The list has to be empty, because loadSharedFolders looks at the single path only then.
        stored.sharedFolders.clear();
        stored.sharedFolderPath = folder.string();
        stored.sharedFolderReadOnly = true;
    });
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, {"--vm-bundle", QString::fromStdString(bundle.string())});
    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    ASSERT_TRUE(runMainLoopUntil([&] { return helper.output().contains("Services started"); }));
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    // A count of one shows that the single path was turned into a list entry; the list in the
    // record is empty.
    EXPECT_TRUE(helper.output().contains("[FolderShareService] Started with 1 folder(s)"))
        << helper.output().toStdString();
    // Nothing was changed by the user, so the record keeps its older form.
    EXPECT_EQ(config(bundle).sharedFolderPath, folder.string());
}

}  // namespace
}  // namespace pelko::helper
