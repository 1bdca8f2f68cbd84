// The services of a running VM, seen from outside the real helper process: its automation socket
// answers while the VM runs, reaches the guest through the helper's own client, and is gone once
// the helper has suspended the VM and quit.
#include "helper/runtime/HelperProcessTestSupport.h"
#include "helper/runtime/HostAPIServiceTestSupport.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using helper::testing::exchange;
using helper::testing::HelperProcess;
using helper::testing::HelperSandbox;
using helper::testing::StateRecorder;

std::string bodyOf(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(end + 4);
}

TEST(HelperAppDelegateServicesTest, TheAutomationSocketServesWhileTheVMRunsAndGoesWithIt) {
    ASSERT_NO_THROW(platform::DistributedNotificationCenter::defaultCenter());
    HelperSandbox sandbox;
    const auto bundle = sandbox.makeInstalledVM("Socket VM");
    const fs::path socket = sandbox.root() / "home/.local/share/PelkoVM/api/Socket VM.PelkoVM.sock";
    StateRecorder states(bundle.string());
    HelperProcess helper(sandbox, {"--vm-bundle", QString::fromStdString(bundle.string())});

    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return fs::exists(socket); }))
        << helper.output().toStdString();
    EXPECT_EQ(bodyOf(exchange(socket, {"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"})),
              R"({"status":"ok"})");
    EXPECT_EQ(bodyOf(exchange(socket, {"GET /api/v1/apps/frontmost HTTP/1.1\r\nHost: localhost\r\n\r\n"})),
              R"({"bundleId":"com.apple.finder"})");

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_FALSE(fs::exists(socket));
    const QString output = helper.output();
    EXPECT_TRUE(output.contains("HostAPIService: Listening on " + QString::fromStdString(socket.string())))
        << output.toStdString();
    EXPECT_TRUE(output.contains("PelkoVMHelper: Services started for 'Socket VM'")) << output.toStdString();
    EXPECT_TRUE(output.contains("HostAPIService: Stopped")) << output.toStdString();
}

}  // namespace
}  // namespace pelko::helper
