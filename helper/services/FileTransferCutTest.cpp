// The files of a drop that the guest does not receive whole when the VM goes down: the upload under
// way and those waiting when the services stop, and the ones that fail once the VM was asked to go
// down; never one that arrived, nor one that failed before.
#include "helper/services/FileTransferService.h"
#include "helper/services/FileTransferServiceTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace pelko::helper {
namespace {

using namespace testing;
using pelko::testing::runMainLoopUntil;
namespace fs = std::filesystem;

const std::string storedReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n{\"path\":\"/Users/u/Downloads\"}";
const std::string failedReply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// An agent that reads each upload whole, then holds its answer until the test lets it go.
class HeldAgent {
public:
    explicit HeldAgent(std::string reply)
        : m_gate(std::make_shared<Gate>()),
          m_device(std::make_shared<SocketPairDevice>([gate = m_gate, reply](std::uint32_t, TestFd guestEnd) {
              std::string request;
              platform::DescriptorIO::readToEnd(guestEnd.get(), request);
              std::unique_lock lock(gate->mutex);
              ++gate->received;
              gate->changed.notify_all();
              gate->changed.wait(lock, [&] { return gate->open; });
              lock.unlock();
              platform::DescriptorIO::writeAll(guestEnd.get(), reply);
          })),
          client(std::make_shared<PelkoClient>([d = m_device] { return PelkoClient::SocketDevices{d}; },
                                               platform::DispatchQueue::makeSerial("pelkovm.helper.test"))) {}
    ~HeldAgent() { release(); }

    void release() {
        std::lock_guard lock(m_gate->mutex);
        m_gate->open = true;
        m_gate->changed.notify_all();
    }
    int received() const {
        std::lock_guard lock(m_gate->mutex);
        return m_gate->received;
    }

private:
    struct Gate {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int received = 0;
    };
    std::shared_ptr<Gate> m_gate;
    std::shared_ptr<SocketPairDevice> m_device;

public:
    std::shared_ptr<PelkoClient> client;
};

struct CutRow {
    const char* name;
    bool stopAsked;     // the VM is asked to go down while the first upload is under way
    bool agentAnswers;  // with `reply`, before the services stop
    const std::string* reply;
    std::vector<std::string> notSentWhole;
};

void PrintTo(const CutRow& row, std::ostream* out) {
    *out << row.name;
}

class FileTransferCutTest : public ::testing::TestWithParam<CutRow> {};

TEST_P(FileTransferCutTest, NamesWhatTheGuestDidNotReceiveWhole) {
    const auto& row = GetParam();
    QTemporaryDir directory;
    const fs::path root = directory.path().toStdString();
    std::vector<FileWithRelativePath> files;
    for (const char* name : {"Photos/a.jpg", "b.txt", "c.txt"}) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << name;
        files.push_back({root / name, name});
    }
    HeldAgent agent(*row.reply);
    FileTransferService service;
    service.configure(agent.client);
    service.sendFiles(files);
    ASSERT_TRUE(runMainLoopUntil([&] { return agent.received() == 1; }));
    if (row.stopAsked)
        service.stopBegins();
    if (row.agentAnswers) {
        agent.release();
        ASSERT_TRUE(runMainLoopUntil([&] { return finished(service, 3); }));
    }
    EXPECT_EQ(service.filesNotSentWhole(), row.notSentWhole);
    agent.release();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FileTransferCutTest,
    ::testing::Values(
        CutRow{
            "UnderWayAndWaitingAsTheyStop", false, false, &storedReply, {"Photos/a.jpg", "b.txt", "c.txt"}},
        CutRow{"UnderWayWhenAStopWasAsked", true, false, &storedReply, {"Photos/a.jpg", "b.txt", "c.txt"}},
        CutRow{"FailedOnceAStopWasAsked", true, true, &failedReply, {"Photos/a.jpg", "b.txt", "c.txt"}},
        CutRow{"ArrivedWholeThoughAStopWasAsked", true, true, &storedReply, {}},
        CutRow{"FailedWithNoStopAsked", false, true, &failedReply, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
