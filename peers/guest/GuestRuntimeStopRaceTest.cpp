// A clean stop racing the requests that change the guest, the agent's and the control channel's:
// whatever moment the request's last byte comes at, before, around or after the stop's last look
// at the disk, or however far a copy it makes has got when the stop comes, it is either refused,
// its client told so, or on the disk the stop leaves, read from the disk alone; and a stop that
// notes the disk as holding all of the working copy leaves no more in the copy.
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
#include "platform/virt/HostPathCoding.h"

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
    // The round's request, whole; what it names on the host lies in `scratch`.
    std::function<std::string(const fs::path& scratch, int round)> request;
    // Whether the guest's tree (`home` its user's home) shows what the request did.
    std::function<bool(const fs::path& home, int round)> done;
    // The request goes to control.sock, whose answer is a JSON line, rather than to the agent.
    bool control = false;
    // When set, the request is sent whole and the stop comes once the guest's tree shows it this
    // far under way (a copy holding part of its bytes); else the stop comes when all of it but its
    // last byte is sent, that byte some time after the stop.
    std::function<bool(const fs::path& home, int round)> underWay = {};
};

std::string roundName(const char* stem, int round) {
    return stem + std::to_string(round);
}

std::string jsonRequest(const std::string& target, const nlohmann::json& body) {
    return kit::HTTPUtilities::buildRequest("POST", target, {{"Content-Type", "application/json"}},
                                            body.dump());
}

// A queued host file's bytes, different in each round.
std::string queuedBytes(std::size_t size, int round) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + std::size_t(round)) % 251);
    return bytes;
}

// The control request that queues the host file `name` with `bytes`, made in `scratch`.
std::string queueFileRequest(const fs::path& scratch, const std::string& name, const std::string& bytes) {
    const fs::path hostFile = scratch / name;
    std::ofstream(hostFile, std::ios::binary) << bytes;
    return nlohmann::json({{"op", "queueFile"}, {"path", platform::encodeHostPath(hostFile)}}).dump() + "\n";
}

bool holdsFile(const fs::path& file, const std::string& bytes) {
    std::error_code error;
    return fs::is_regular_file(file, error) && fs::file_size(file, error) == bytes.size() &&
           pelko::testing::fileContents(file) == bytes;
}

// The most bytes any file on the Desktop holds: how far a copy onto it has got, under whatever name.
std::uintmax_t mostOnDesktop(const fs::path& home) {
    std::uintmax_t most = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home / "Desktop", error))
        if (entry.is_regular_file(error))
            most = std::max(most, entry.file_size(error));
    return most;
}

constexpr std::size_t smallQueued = 3000;
// Large enough that its copy is seen under way before it ends, and held to the disk's bounds.
constexpr std::size_t largeQueued = 24 << 20;

const StopRaceRow stopRaceRows[] = {
    {"Upload", [](const fs::path&, int) {},
     [](const fs::path&, int round) {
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
     [](const fs::path&, int round) {
         return jsonRequest("/api/v1/fs/mkdir", {{"path", "~/" + roundName("Made", round)}});
     },
     [](const fs::path& home, int round) { return fs::is_directory(home / roundName("Made", round)); }},
    {"Deletion",
     [](const fs::path& home, int round) {
         std::ofstream(home / roundName("Doomed", round)) << "the guest's";
     },
     [](const fs::path&, int round) {
         return jsonRequest("/api/v1/fs/delete", {{"path", "~/" + roundName("Doomed", round)}});
     },
     [](const fs::path& home, int round) { return !fs::exists(home / roundName("Doomed", round)); }},
    {"QueueFile", [](const fs::path&, int) {},
     [](const fs::path& scratch, int round) {
         return queueFileRequest(scratch, roundName("queued-", round) + ".bin",
                                 queuedBytes(smallQueued, round));
     },
     [](const fs::path& home, int round) {
         return holdsFile(home / "Desktop" / (roundName("queued-", round) + ".bin"),
                          queuedBytes(smallQueued, round));
     },
     true},
    // The stop comes at a later point of the copy in each round.
    {"QueueLargeFile", [](const fs::path& home, int) { fs::remove_all(home / "Desktop"); },
     [](const fs::path& scratch, int round) {
         return queueFileRequest(scratch, "large.bin", queuedBytes(largeQueued, round));
     },
     [](const fs::path& home, int round) {
         return holdsFile(home / "Desktop" / "large.bin", queuedBytes(largeQueued, round));
     },
     true,
     [](const fs::path& home, int round) {
         return mostOnDesktop(home) >= largeQueued / (rounds + 1) * std::size_t(round + 1);
     }},
};

class GuestRuntimeStopRaceTest : public ::testing::TestWithParam<StopRaceRow> {};

fs::path homeIn(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root / "Users"))
        return entry.path();
    return {};
}

// What a client was told.
struct Told {
    bool answered = false;
    bool success = false;
    // A refusal in the protocol's form, with its sentence.
    bool error = false;
};

Told toldByAgent(const std::string& answer) {
    if (answer.empty())
        return {};
    const auto reply = kit::HTTPResponseParser::parseBinaryWithHeaders(answer);
    const auto error = nlohmann::json::parse(reply.body.value_or(""), nullptr, false);
    return {true, reply.statusCode == 200,
            reply.statusCode >= 400 && error.is_object() && error.contains("error")};
}

Told toldByControl(const std::string& answer) {
    if (answer.empty())
        return {};
    const auto reply = nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
    return {true, reply.is_object() && reply.contains("ok"),
            reply.is_object() && reply.contains("error") && reply["error"].is_string()};
}

// Waits until the request shows as far under way as the round asks.
void waitUnderWay(const StopRaceRow& row, const fs::path& home, int round) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!row.underWay(home, round) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
}

// One round: a guest started over the disk, the request sent but for its last byte, the stop
// asked for, the last byte `late` after it (or the request sent whole, the stop coming once it is
// under way). What went amiss, or nothing.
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
        const std::string request = row.request(scratch, round);
        const platform::UniqueFd connection = SocketIO::connectUnix(
            row.control ? GuestRuntime::controlPath(options.runtime)
                        : GuestRuntime::socketPath(options.runtime, GuestRuntime::apiPort));
        if (row.underWay) {
            platform::DescriptorIO::writeAll(connection.get(), request);
            waitUnderWay(row, homeIn(options.root), round);
            guest.exit(0);
        } else {
            platform::DescriptorIO::writeAll(connection.get(),
                                             std::string_view(request).substr(0, request.size() - 1));
            // The first round's stop comes at once, as the agent may still be reading the request's head.
            if (round > 0)
                std::this_thread::sleep_for(milliseconds(20));
            guest.exit(0);
            std::this_thread::sleep_for(late);
            // Refused already, the guest may have stopped reading: the byte is then not taken.
            ::send(connection.get(), request.data() + request.size() - 1, 1, MSG_NOSIGNAL);
        }
        ::shutdown(connection.get(), SHUT_WR);
        answer = readAll(connection.get(), std::chrono::seconds(60));
        running.join();
    }
    // A connection the stop came before the guest took ends unanswered, as the client sees it.
    const Told told = row.control ? toldByControl(answer) : toldByAgent(answer);
    const fs::path disk = *options.disk;
    const fs::path fresh = scratch / ("fresh-" + std::to_string(round));
    platform::GuestDiskStore(disk).restore(fresh);
    const bool onDisk = row.done(homeIn(fresh), round);
    const std::string moment =
        row.underWay ? " (the stop at point " + std::to_string(round + 1) + " of the copy)"
                     : " (the last byte " + std::to_string(late.count()) + " ms after the stop)";
    if (told.success && !onDisk)
        found << "Round " << round << moment << ": the client was told of success, the disk lacks it.\n";
    if (told.answered && !told.success && !told.error)
        found << "Round " << round << moment << ": the client was told neither success nor an error.\n";
    if (!told.success && onDisk)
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
        // Room for every round's copy, whole and as far as the commits under way took it: what
        // is raced here is the stop, not a full disk, which is said on its own road.
        const GuestOptions options = guestOptionsIn(scratch, std::uintmax_t(1) << 30);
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
