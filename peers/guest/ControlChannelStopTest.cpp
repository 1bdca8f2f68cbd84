// The control channel's requests that write into the guest's files keep the stop's rule, as the
// agent's changes do: once the stop has begun each is refused with the agent's sentence and writes
// nothing.
#include "peers/guest/AgentWriteGate.h"
#include "peers/guest/GuestCtl.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/testing/TreeContents.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/virt/HostPathCoding.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

struct LateWriteRow {
    const char* name;
    // The request, for a guest whose host-side files lie in `scratch`.
    std::function<nlohmann::json(const fs::path& scratch)> request;
};

const LateWriteRow lateWriteRows[] = {
    {"QueueFile",
     [](const fs::path& scratch) {
         std::ofstream(scratch / "late.txt") << "late";
         return nlohmann::json{{"op", "queueFile"}, {"path", platform::encodeHostPath(scratch / "late.txt")}};
     }},
    // The desktop's New Folder.
    {"Key",
     [](const fs::path&) {
         return nlohmann::json{{"op", "key"}, {"key", "n"}, {"modifiers", {"cmd", "shift"}}};
     }},
};

class ControlChannelStopTest : public ::testing::TestWithParam<LateWriteRow> {};

TEST_P(ControlChannelStopTest, AWriteAskedForOnceTheStopHasBegunIsRefused) {
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    // A child of its own: the stop ends the guest's programs for the rest of its process.
    const std::string findings = pelko::testing::runUnprivileged(scratch, [&] {
        GuestOptions options = guestOptionsIn(scratch, 0);
        options.disk.reset();
        GuestRuntime guest(options);
        std::promise<void> listening;
        std::thread running([&] { guest.run([&] { listening.set_value(); }); });
        listening.get_future().wait();
        const auto before = pelko::testing::treeContents(options.root);

        guest.writes().close();
        std::string payload;
        const auto answer = GuestCtl::send(options.runtime, GetParam().request(scratch), payload);
        guest.exit(0);
        running.join();
        std::string found;
        if (answer != nlohmann::json({{"error", AgentWriteGate::refusal}}))
            found += "The answer was " + answer.dump() + ".\n";
        if (pelko::testing::treeContents(options.root) != before)
            found += "The guest's files changed.\n";
        return found;
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Requests, ControlChannelStopTest, ::testing::ValuesIn(lateWriteRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
