// What the agent tells a client whose change meets the guest's stop: refused once the stop has
// begun, cut short while its body was on its way, or carried out after the stop gave up waiting
// for it; each a clear error sentence, never a success the stopped guest's disk may lack.
#include "peers/guest/AgentInProcessTestSupport.h"
#include "platform/files/DescriptorIO.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

using std::chrono::milliseconds;

// Waits until something of the request's own doing shows, so that it is under way.
bool waitFor(const std::function<bool()>& shows) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shows()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

std::string errorOf(const AgentAnswer& answer) {
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    return body.is_object() && body.contains("error") && body["error"].is_string()
               ? body["error"].get<std::string>()
               : "";
}

bool holdsAPartialFile(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().find(".partial-") != std::string::npos)
            return true;
    return false;
}

TEST(AgentStopReplies, AChangeAskedForOnceTheStopHasBegunIsRefused) {
    QTemporaryDir folder;
    AgentInProcess agent(fs::path(folder.path().toStdString()) / "root");
    agent.api().writes().close();
    const AgentAnswer answer = agent.post("/api/v1/fs/mkdir", {{"path", "~/Made"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(errorOf(answer), "The guest is shutting down: it takes no more changes.");
    EXPECT_FALSE(fs::exists(agent.home() / "Made"));
}

struct StopMet {
    bool underWay = false;
    bool waitedOut = false;
    AgentAnswer answer;
};

// Sends the request, and once it shows under way, has the stop wait for it, `grace` at a time.
StopMet stopMeets(AgentInProcess& agent, const std::string& request, const std::function<bool()>& underWay,
                  milliseconds grace) {
    StopMet met;
    met.answer = agent.exchange([&](int connection) {
        platform::DescriptorIO::writeAll(connection, request);
        met.underWay = waitFor(underWay);
        met.waitedOut = agent.api().writes().waitOut(grace);
    });
    return met;
}

// The client sent part of the body and then nothing: the stop ends the wait, nothing of the upload
// stays, and the client is told why.
TEST(AgentStopReplies, AnUploadWhoseBodyIsOnItsWayIsCutShortAndLeavesNothing) {
    QTemporaryDir folder;
    AgentInProcess agent(fs::path(folder.path().toStdString()) / "root");
    const fs::path downloads = agent.home() / "Downloads";
    const StopMet met = stopMeets(
        agent,
        "POST /api/v1/files/receive HTTP/1.1\r\nX-Filename: upload.txt\r\n"
        "Content-Length: 100\r\n\r\nten bytes.",
        [&] { return holdsAPartialFile(downloads); }, milliseconds(50));
    ASSERT_TRUE(met.underWay);
    EXPECT_TRUE(met.waitedOut);
    EXPECT_EQ(met.answer.status, 500);
    EXPECT_EQ(errorOf(met.answer),
              "The guest shut down while the request was under way: it was not carried out whole.");
    EXPECT_FALSE(fs::exists(downloads / "upload.txt"));
    EXPECT_FALSE(holdsAPartialFile(downloads));
}

// A command still running after every wait of the stop: what it did may be missing from the disk
// the stop leaves, so its client is not told of success.
TEST(AgentStopReplies, AChangeThatOutlastsTheStopsWaitsIsNotToldOfSuccess) {
    QTemporaryDir folder;
    AgentInProcess agent(fs::path(folder.path().toStdString()) / "root");
    const std::string body = R"({"command":"touch started && sleep 1"})";
    const StopMet met = stopMeets(
        agent,
        "POST /api/v1/exec HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        [&] { return fs::exists(agent.home() / "started"); }, milliseconds(20));
    ASSERT_TRUE(met.underWay);
    EXPECT_FALSE(met.waitedOut);
    EXPECT_EQ(met.answer.status, 500);
    EXPECT_EQ(errorOf(met.answer),
              "The guest shut down while carrying out the request: its disk may lack what it did.");
}

}  // namespace
}  // namespace pelko::guest::testing
