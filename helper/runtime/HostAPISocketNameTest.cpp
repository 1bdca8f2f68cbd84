// VMs of the same name from different folders share one automation socket name: the VM whose
// server answers keeps the socket and its clients, a namesake started later listens nowhere and
// says so, a file that nobody answers is taken over, and a stop removes only its own socket file.
#include "helper/runtime/HostAPIService.h"

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HostAPIServiceTestSupport.h"
#include "helper/ui/RunningHelperTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace pelko::helper {
namespace {

using testing::exchange;
using testing::healthReply;
using testing::ScriptedAgentDevice;

const std::string healthRequest = "GET /health HTTP/1.1\r\n\r\n";
const QString inUse = QStringLiteral("HostAPIService: Socket name in use by another server: ");

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A stream socket of this test, bound to the path (and listening with that backlog, unless none).
platform::UniqueFd boundTo(const std::string& path, std::optional<int> backlog) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (backlog && ::listen(fd.get(), *backlog) != 0))
        ADD_FAILURE() << "cannot bind or listen: " << std::strerror(errno);
    return fd;
}

// Which file is at the path, if any.
std::optional<std::pair<dev_t, ino_t>> fileAt(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return std::pair(status.st_dev, status.st_ino);
}

// The helper's client of a scripted guest agent: a VM of its own.
std::shared_ptr<PelkoClient> clientOf(const std::shared_ptr<ScriptedAgentDevice>& agent) {
    return std::make_shared<PelkoClient>([agent] { return PelkoClient::SocketDevices{agent}; },
                                         platform::DispatchQueue::makeSerial("test.vm"));
}

class HostAPISocketNameTest : public testing::ListeningHostAPIServiceTest {
protected:
    HostAPISocketNameTest() : ListeningHostAPIServiceTest("Test VM") {}
};

TEST_F(HostAPISocketNameTest, ANamesakeLeavesTheRunningVMItsSocketAndItsClients) {
    const std::string path = m_service->socketPath();
    const auto before = fileAt(path);
    // A client of the running VM, half-way through its request while the namesake starts.
    const platform::UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path);
    ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(platform::DescriptorIO::writeAll(waiting.get(), "GET /health HTTP/1.1\r\n"), 0);

    const auto twinAgent = std::make_shared<ScriptedAgentDevice>();
    const auto twinClient = clientOf(twinAgent);
    pelko::testing::LogCapture log;
    HostAPIService namesake(m_vmName);
    namesake.start(twinClient, nullptr);
    EXPECT_FALSE(namesake.isListening());
    EXPECT_EQ(log.count(inUse + QString::fromStdString(path)), 1);
    EXPECT_EQ(fileAt(path), before);

    std::string reply;
    ASSERT_EQ(platform::DescriptorIO::writeAll(waiting.get(), "\r\n"), 0);
    ASSERT_EQ(platform::DescriptorIO::readToEnd(waiting.get(), reply), 0);
    EXPECT_EQ(reply, healthReply);
    // Requests made now still reach the running VM's guest, never the namesake's.
    reply = exchange(path, {"GET /api/v1/elements HTTP/1.1\r\n\r\n"});
    EXPECT_NE(reply.find(R"({"ok":true})"), std::string::npos) << reply;
    EXPECT_EQ(m_agent->requests().size(), 1u);
    EXPECT_TRUE(twinAgent->requests().empty());

    // The namesake's stop leaves the running VM's socket where it is.
    namesake.stop();
    EXPECT_EQ(fileAt(path), before);
    EXPECT_EQ(exchange(path, {healthRequest}), healthReply);
}

struct OccupantRow {
    const char* name;
    // Puts something at the socket path; what it returns keeps it there while the row runs.
    std::function<std::shared_ptr<void>(const std::string& path, const std::shared_ptr<PelkoClient>&)> place;
    // Whether a server answers there, so that the name is in use.
    bool answers;
};

class HostAPISocketOccupantTest : public HostAPISocketNameTest,
                                  public ::testing::WithParamInterface<OccupantRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, HostAPISocketOccupantTest,
    ::testing::Values(OccupantRow{"TheServerOfARunningVMOfTheSameName",
                                  [](const std::string&, const std::shared_ptr<PelkoClient>& client) {
                                      auto running = std::make_shared<HostAPIService>("Twin VM");
                                      running->start(client, nullptr);
                                      EXPECT_TRUE(running->isListening());
                                      return std::shared_ptr<void>(running);
                                  },
                                  true},
                      // Its backlog is full, so a client that will not wait is turned away: it still answers.
                      OccupantRow{"AServerWithAFullBacklog",
                                  [](const std::string& path, const std::shared_ptr<PelkoClient>&) {
                                      auto held = std::make_shared<std::vector<platform::UniqueFd>>();
                                      held->push_back(boundTo(path, 0));
                                      const sockaddr_un address = addressOf(path);
                                      for (int filled = 0; filled < 64; ++filled) {
                                          platform::UniqueFd client(::socket(
                                              AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                                          if (::connect(client.get(),
                                                        reinterpret_cast<const sockaddr*>(&address),
                                                        sizeof address) != 0) {
                                              EXPECT_EQ(errno, EAGAIN);
                                              return std::shared_ptr<void>(held);
                                          }
                                          held->push_back(std::move(client));
                                      }
                                      ADD_FAILURE() << "the backlog never filled";
                                      return std::shared_ptr<void>(held);
                                  },
                                  true},
                      OccupantRow{"TheSocketOfARunThatEnded",
                                  [](const std::string& path, const std::shared_ptr<PelkoClient>&) {
                                      boundTo(path, 10);
                                      return std::shared_ptr<void>();
                                  },
                                  false},
                      OccupantRow{"ASocketBoundButNotListening",
                                  [](const std::string& path, const std::shared_ptr<PelkoClient>&) {
                                      return std::shared_ptr<void>(
                                          std::make_shared<platform::UniqueFd>(boundTo(path, std::nullopt)));
                                  },
                                  false},
                      OccupantRow{"AFileThatIsNoSocket",
                                  [](const std::string& path, const std::shared_ptr<PelkoClient>&) {
                                      std::ofstream(path) << "not a socket";
                                      return std::shared_ptr<void>();
                                  },
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HostAPISocketOccupantTest, OnlyAFileThatNobodyAnswersIsTakenOver) {
    const OccupantRow& row = GetParam();
    const std::string path = HostAPIService::socketFolder() + "/Twin VM.PelkoVM.sock";
    const auto occupant = row.place(path, m_client);
    const auto before = fileAt(path);
    ASSERT_TRUE(before);
    pelko::testing::LogCapture log;
    {
        HostAPIService starting("Twin VM");
        starting.start(m_client, nullptr);
        EXPECT_EQ(starting.isListening(), !row.answers);
        EXPECT_EQ(fileAt(path) == before, row.answers);
        EXPECT_EQ(log.count(inUse + QString::fromStdString(path)), row.answers ? 1 : 0);
        if (!row.answers) {
            EXPECT_EQ(exchange(path, {healthRequest}), healthReply);
        }
    }
    // Going, it removes the socket it put there, and nothing that was there before it.
    EXPECT_EQ(fileAt(path), row.answers ? before : std::nullopt);
}

// Helpers of two VMs of the same name starting at the same moment, as when both are opened at
// once: each service starts on a thread of its own.
TEST_F(HostAPISocketNameTest, NamesakesStartingAtOnceGetOneSocketBetweenThem) {
    constexpr int count = 8;
    std::vector<std::unique_ptr<HostAPIService>> services;
    for (int i = 0; i < count; ++i)
        services.push_back(std::make_unique<HostAPIService>("Race VM"));
    std::atomic<int> ready = 0;
    std::vector<std::thread> starts;
    for (const auto& service : services)
        starts.emplace_back([&, service = service.get()] {
            ++ready;
            while (ready.load() < count)
                std::this_thread::yield();
            service->start(m_client, nullptr);
        });
    for (auto& start : starts)
        start.join();
    const auto listening = std::find_if(services.begin(), services.end(),
                                        [](const auto& service) { return service->isListening(); });
    ASSERT_NE(listening, services.end());
    EXPECT_EQ(std::count_if(services.begin(), services.end(),
                            [](const auto& service) { return service->isListening(); }),
              1);
    const std::string path = (*listening)->socketPath();
    const auto owned = fileAt(path);
    for (const auto& service : services) {
        if (service == *listening)
            continue;
        service->stop();
        EXPECT_EQ(fileAt(path), owned);
    }
    EXPECT_EQ(exchange(path, {healthRequest}), healthReply);
    (*listening)->stop();
    EXPECT_FALSE(fileAt(path));
}

}  // namespace
}  // namespace pelko::helper
