// Any name the file system takes is sent whole, on each road by which a file reaches the guest
// under a hidden name first: a queued host file, an upload, a move into a share on another volume.
// Two files of one long name on their way at once both arrive, the second under the next free name.
#include "peers/guest/AgentInProcessTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/FileNameFit.h"
#include "platform/testing/LongFileNames.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

using pelko::testing::LongFileName;

// Runs an agent inside the test process, sends it long-named files and looks at the folder where
// they land. The parameterised test takes one file by each road under each long name; the other
// test overlaps two transfers of one name by queue and by upload. Small helpers write the source
// files, build a raw upload request and read back the reply, the folder's names and the bytes.
// Each case has its own scratch folder and agent, so one case's files cannot take a name another
// expects to be free.
constexpr const char* sent = "the bytes the host sent";

enum class Road { queued, uploaded, movedIntoAShare };

// The result becomes part of a test's name, so it has to stay letters only. The last return is
// reached only by a value outside the enumeration.
std::string roadName(Road road) {
    switch (road) {
        case Road::queued:
            return "Queued";
        case Road::uploaded:
            return "Uploaded";
        case Road::movedIntoAShare:
            return "MovedIntoAShare";
    }
    return "";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Road;
// without it a failure would show the parameter as a bare value.
void PrintTo(Road road, std::ostream* out) {
    *out << roadName(road);
}

std::string contentsOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Reads through the error_code forms, so a folder that is missing or changes underfoot gives an
// empty or shorter set instead of an exception. uploadPartialAppears needs that, since it polls
// while the agent is at work.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

fs::path hostFile(const fs::path& folder, const std::string& name, const std::string& bytes) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
}

// The length is that of the whole body, which the caller sends itself; so a caller can announce
// five bytes and write only two at first.
std::string uploadHead(const std::string& name, std::size_t length) {
    return "POST /api/v1/files/receive HTTP/1.1\r\nX-Filename: " + name +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The guest path an upload's reply names, or what went wrong.
std::string uploadedPath(const AgentAnswer& answer) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object. The caller's comparison then fails with the status and body in its message.
    const auto reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !reply.is_object())
        return "status " + std::to_string(answer.status) + ": " + answer.body;
    return reply.value("path", "");
}

class LongNameTransferTest : public ::testing::TestWithParam<std::tuple<Road, LongFileName>> {};

TEST_P(LongNameTransferTest, ArrivesUnderItsWholeName) {
    const auto& [road, longName] = GetParam();
    const std::string& name = longName.name;
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    // Declared ahead of the agent, so that it is destroyed after it and the share's folder stays
    // in place for as long as the agent lives.
    std::optional<pelko::testing::TestVolume> volume;
    std::vector<GuestShare> shares;
    if (road == Road::movedIntoAShare) {
        // A mount of its own makes the target another volume than the agent's home: a plain rename
        // cannot cross that, so the move has to copy under a hidden name first.
        volume.emplace(pelko::testing::TestVolume::tmpfs(16 << 20));
        if (!volume->isMounted())
            GTEST_SKIP() << volume->reason();
        fs::create_directory(volume->root() / "Drop");
        shares.push_back({"drop", volume->root() / "Drop"});
    }
    AgentInProcess agent(scratch / "root", shares);
    fs::path arrived;
    switch (road) {
        case Road::queued: {
            // The reply is the path as the guest sees it, while `arrived` is the same folder as
            // the host sees it. The empty callback leaves the transfer undisturbed.
            const std::string placed =
                agent.guest().queueHostFile(hostFile(scratch / "host", name, sent), {});
            EXPECT_EQ(placed, "/Users/user/Desktop/" + name);
            arrived = agent.home() / "Desktop";
            break;
        }
        case Road::uploaded: {
            // The request is written raw, head and body in one go. `sent` is a pointer, so its
            // length is taken through a string: 23 bytes here.
            const AgentAnswer answer = agent.exchange([&](int fd) {
                platform::DescriptorIO::writeAll(fd, uploadHead(name, std::string(sent).size()) + sent);
            });
            EXPECT_EQ(uploadedPath(answer), "/Users/user/Downloads/" + name);
            arrived = agent.home() / "Downloads";
            break;
        }
        case Road::movedIntoAShare: {
            // The agent's home is a host folder, so the file to move can be written there
            // directly; the request then names it with "~/".
            hostFile(agent.home(), name, sent);
            const AgentAnswer answer = agent.post(
                "/api/v1/fs/move", {{"from", "~/" + name}, {"to", "/Volumes/My Shared Files/Drop/" + name}});
            EXPECT_EQ(answer.status, 200) << answer.body;
            // Across volumes a move is a copy and a removal, so the source has to be checked as
            // well as the target.
            EXPECT_FALSE(fs::exists(agent.home() / name));
            arrived = volume->root() / "Drop";
            break;
        }
    }
    // Nothing else beside it: no hidden partial left behind.
    EXPECT_EQ(namesIn(arrived), std::set<std::string>{name});
    EXPECT_EQ(contentsOf(arrived / name), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LongNameTransferTest,
    ::testing::Combine(::testing::Values(Road::queued, Road::uploaded, Road::movedIntoAShare),
                       ::testing::ValuesIn(pelko::testing::longFileNames())),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in these names, so the description
        // loses everything else. What remains must still differ between the long names, as
        // duplicate test names are refused.
        std::string what = std::get<1>(info.param).what;
        std::erase_if(what, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        return roadName(std::get<0>(info.param)) + "_" + what;
    });

// Whether a hidden partial of an upload is being written in `folder`, waiting for it a while.
bool uploadPartialAppears(const fs::path& folder) {
    // Gives up after 10000 tries with a millisecond's sleep between them, so after ten seconds at
    // the least. Only the dot and the mark are looked for, because the file's own name may be cut
    // short in the partial's.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        for (const std::string& name : namesIn(folder))
            if (name.starts_with(".") && name.find(".partial-") != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The second file starts and arrives while the first is half written; the first then takes the
// next free name, shortened to fit as its hidden name was.
TEST(LongNameTransfersAtOnce, BothArriveWhole) {
    for (const Road road : {Road::queued, Road::uploaded}) {
        for (const LongFileName& longName : pelko::testing::longFileNames()) {
            SCOPED_TRACE(roadName(road) + ", " + longName.what);
            const std::string& name = longName.name;
            QTemporaryDir folder;
            const fs::path scratch = folder.path().toStdString();
            AgentInProcess agent(scratch / "root");
            fs::path arrived;
            if (road == Road::queued) {
                arrived = agent.home() / "Desktop";
                // Lies in a host folder of its own, since both sources have the same name.
                const fs::path second = hostFile(scratch / "second", name, "second");
                // Keeps the callback from queueing the second file more than once if it is called
                // repeatedly, and shows afterwards that it was called at all. Without that check
                // the two transfers might never have overlapped.
                bool secondSent = false;
                agent.guest().queueHostFile(hostFile(scratch / "first", name, "first"), [&] {
                    if (!secondSent) {
                        secondSent = true;
                        agent.guest().queueHostFile(second, {});
                    }
                    return false;
                });
                EXPECT_TRUE(secondSent);
            } else {
                arrived = agent.home() / "Downloads";
                const std::string first = "first";
                std::string secondPath;
                const AgentAnswer answer = agent.exchange([&](int fd) {
                    // Announces five bytes and sends only "fi", so the agent has to keep the first
                    // upload open until "rst" follows.
                    platform::DescriptorIO::writeAll(fd, uploadHead(name, first.size()) + first.substr(0, 2));
                    // The second upload may start only once the first is being written, or the
                    // overlap would be left to chance. A failure here does not leave the function,
                    // so the remaining bytes are still sent and the first exchange can end.
                    if (!uploadPartialAppears(arrived))
                        ADD_FAILURE() << "The first upload's partial file never showed.";
                    // A whole exchange nested in the first one: its reply is in hand before the
                    // first upload gets its last bytes. The 6 is the length of "second".
                    secondPath = uploadedPath(agent.exchange([&](int second) {
                        platform::DescriptorIO::writeAll(second, uploadHead(name, 6) + "second");
                    }));
                    platform::DescriptorIO::writeAll(fd, first.substr(2));
                });
                EXPECT_EQ(secondPath, "/Users/user/Downloads/" + name);
                EXPECT_EQ(uploadedPath(answer), "/Users/user/Downloads/" + platform::taggedFileName(name, " 2"));
            }
            const std::string numbered = platform::taggedFileName(name, " 2");
            // Exactly two names also means that neither transfer left its hidden partial behind.
            EXPECT_EQ(namesIn(arrived), (std::set<std::string>{name, numbered}));
            // The plain name goes to the transfer that finishes first, not to the one that started
            // first, so the contents are crossed.
            EXPECT_EQ(contentsOf(arrived / name), "second");
            EXPECT_EQ(contentsOf(arrived / numbered), "first");
        }
    }
}

}  // namespace
}  // namespace pelko::guest::testing
