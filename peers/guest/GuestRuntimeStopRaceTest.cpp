// A clean stop racing the agent's requests that change the guest: whatever moment the request's
// last byte comes at, before, around or after the stop's last look at the disk, it is either
// refused, its client told so, or on the disk the stop leaves, read from the disk alone; and a
// stop that notes the disk as holding all of the working copy leaves no more in the copy.
#include "kit/protocol/HTTPResponseParser.h"
#include "kit/protocol/HTTPUtilities.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "peers/guest/SocketIO.h"
#include "platform/files/DescriptorIO.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TreeContents.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

using std::chrono::milliseconds;

// How long the stop waits for a request under way, short so that the rounds are quick; the last
// byte comes anywhere from at once to well past twice this.
constexpr milliseconds grace{120};
constexpr int rounds = 14;

struct StopRaceRow {
    const char* name;
    // What the guest holds before the round's request, written into its working copy: `home` is
    // the guest user's home there.
    std::function<void(const fs::path& home, int round)> prepare;
    // The round's request, whole.
    std::function<std::string(int round)> request;
    // Whether the guest's tree (`home` its user's home) shows what the request did.
    std::function<bool(const fs::path& home, int round)> done;
};

std::string roundName(const char* stem, int round) {
    return stem + std::to_string(round);
}

std::string jsonRequest(const std::string& target, const nlohmann::json& body) {
    return kit::HTTPUtilities::buildRequest("POST", target, {{"Content-Type", "application/json"}},
                                            body.dump());
}

const StopRaceRow stopRaceRows[] = {
    {"Upload", [](const fs::path&, int) {},
     [](int round) {
         return kit::HTTPUtilities::buildRequest("POST", "/api/v1/files/receive",
                                                 {{"X-Filename", roundName("upload-", round) + ".txt"}},
                                                 std::string(3000, char('a' + round % 26)));
     },
     [](const fs::path& home, int round) {
         const fs::path file = home / "Downloads" / (roundName("upload-", round) + ".txt");
         return fs::exists(file) &&
                pelko::testing::fileContents(file) == std::string(3000, char('a' + round % 26));
     }},
    {"NewFolder", [](const fs::path&, int) {},
     [](int round) {
         return jsonRequest("/api/v1/fs/mkdir", {{"path", "~/" + roundName("Made", round)}});
     },
     [](const fs::path& home, int round) { return fs::is_directory(home / roundName("Made", round)); }},
    {"Deletion",
     [](const fs::path& home, int round) {
         std::ofstream(home / roundName("Doomed", round)) << "the guest's";
     },
     [](int round) {
         return jsonRequest("/api/v1/fs/delete", {{"path", "~/" + roundName("Doomed", round)}});
     },
     [](const fs::path& home, int round) { return !fs::exists(home / roundName("Doomed", round)); }},
};

class GuestRuntimeStopRaceTest : public ::testing::TestWithParam<StopRaceRow> {};

fs::path homeIn(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root / "Users"))
        return entry.path();
    return {};
}

// One round: a guest started over the disk, the request sent but for its last byte, the stop
// asked for, the last byte `late` after it. What went amiss, or nothing.
std::string raceOnce(const StopRaceRow& row, const GuestOptions& options, int round, milliseconds late,
                     const fs::path& scratch) {
    std::ostringstream found;
    std::promise<void> listening;
    std::string answer;
    {
        GuestRuntime guest(options);
        guest.setWriteGrace(grace);
        row.prepare(homeIn(options.root), round);
        std::thread running([&] { guest.run([&] { listening.set_value(); }); });
        listening.get_future().wait();
        const std::string request = row.request(round);
        const platform::UniqueFd connection =
            SocketIO::connectUnix(GuestRuntime::socketPath(options.runtime, GuestRuntime::apiPort));
        platform::DescriptorIO::writeAll(connection.get(),
                                         std::string_view(request).substr(0, request.size() - 1));
        // The first round's stop comes at once, as the agent may still be reading the request's head.
        if (round > 0)
            std::this_thread::sleep_for(milliseconds(20));
        guest.exit(0);
        std::this_thread::sleep_for(late);
        // Refused already, the guest may have stopped reading: the byte is then not taken.
        ::send(connection.get(), request.data() + request.size() - 1, 1, MSG_NOSIGNAL);
        ::shutdown(connection.get(), SHUT_WR);
        answer = readAll(connection.get(), std::chrono::seconds(60));
        running.join();
    }
    // A connection the stop came before the guest took ends unanswered, as the client sees it.
    const auto reply = answer.empty() ? kit::HTTPResponseParser::ReplyWithHeaders{}
                                      : kit::HTTPResponseParser::parseBinaryWithHeaders(answer);
    const fs::path disk = *options.disk;
    const fs::path fresh = scratch / ("fresh-" + std::to_string(round));
    platform::GuestDiskStore(disk).restore(fresh);
    const bool onDisk = row.done(homeIn(fresh), round);
    const std::string moment = " (the last byte " + std::to_string(late.count()) + " ms after the stop)";
    if (reply.statusCode == 200 && !onDisk)
        found << "Round " << round << moment << ": the client was told of success, the disk lacks it.\n";
    if (reply.statusCode != 200 && !answer.empty()) {
        const auto error = nlohmann::json::parse(reply.body.value_or(""), nullptr, false);
        if (reply.statusCode < 400 || !error.is_object() || !error.contains("error"))
            found << "Round " << round << moment << ": the client was told neither success nor an error.\n";
    }
    if (reply.statusCode != 200 && onDisk)
        found << "Round " << round << moment << ": refused, yet the disk holds what it did.\n";
    fs::remove_all(fresh);
    return found.str();
}

TEST_P(GuestRuntimeStopRaceTest, WhatTheClientIsToldOfIsOnTheDiskTheStopLeaves) {
    const StopRaceRow& row = GetParam();
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    // A child of its own: the stop ends the guest's programs for the rest of its process.
    const std::string findings = pelko::testing::runUnprivileged(scratch, [&] {
        const GuestOptions options = guestOptionsIn(scratch, 64 << 20);
        std::string all;
        for (int round = 0; round < rounds; ++round)
            all += raceOnce(row, options, round, round * grace * 5 / (2 * rounds), scratch);
        return all;
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Requests, GuestRuntimeStopRaceTest, ::testing::ValuesIn(stopRaceRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
