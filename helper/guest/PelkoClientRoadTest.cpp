// The client's roads around the operations: which transport an operation takes, what fails before
// anything is sent, the token, the health probe, raw connections and replies that go wrong.
#include "helper/guest/GuestConnectionLog.h"
#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PelkoClientTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <future>

namespace pelko::helper {
namespace {

using namespace testing;
using kit::AXTarget;
using pelko::testing::runMainLoopUntil;
using Texts = std::vector<std::string>;

// A table entry for tests that put each operation through the same situation. The name is printed
// when a check fails, since the outcomes are often the same for the whole table.
struct Operation {
    std::string name;
    ClientCall call;
    // Has a TCP road.
    bool tcp;
};

// One call of every operation on the vsock road (the upload has tests of its own).
std::vector<Operation> everyOperation() {
    // The arguments are the smallest that can still be encoded, because these tests are about the
    // road and not about the guest's answers. The refused-connect test takes the first entry as
    // its sample, so whatever stands first must use port 5000.
    return {
        {"getClipboard", call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }), true},
        {"setClipboard", call<void>([](auto& c, auto d) { c.setClipboard("x", "t", d); }), true},
        {"fetchFile", call<kit::FetchedFile>([](auto& c, auto d) { c.fetchFile("/f", d); }), true},
        {"listFiles", call<Texts>([](auto& c, auto d) { c.listFiles(d); }), true},
        {"clearFileQueue", call<void>([](auto& c, auto d) { c.clearFileQueue(d); }), true},
        {"fetchPendingURLs", call<Texts>([](auto& c, auto d) { c.fetchPendingURLs(d); }), true},
        {"openPath", call<void>([](auto& c, auto d) { c.openPath("/", d); }), true},
        {"listApps", call<kit::AppListResponse>([](auto& c, auto d) { c.listApps(d); }), false},
        {"launchApp", call<void>([](auto& c, auto d) { c.launchApp("a", d); }), false},
        {"activateApp", call<void>([](auto& c, auto d) { c.activateApp("a", d); }), false},
        {"quitApp", call<void>([](auto& c, auto d) { c.quitApp("a", d); }), false},
        {"listDirectory", call<kit::FSListResponse>([](auto& c, auto d) { c.listDirectory("/", d); }), false},
        {"mkdir", call<void>([](auto& c, auto d) { c.mkdir("/a", d); }), false},
        {"deleteFile", call<void>([](auto& c, auto d) { c.deleteFile("/a", d); }), false},
        {"moveFile", call<void>([](auto& c, auto d) { c.moveFile("/a", "/b", d); }), false},
        {"getAccessibilityTree",
         call<kit::AXTreeResponse>([](auto& c, auto d) { c.getAccessibilityTree(1, AXTarget::front(), d); }),
         false},
        {"getAccessibilityTrees", call<std::vector<kit::AXTreeResponse>>([](auto& c, auto d) {
             c.getAccessibilityTrees(1, AXTarget::all(), d);
         }),
         false},
        {"performAccessibilityAction", call<void>([](auto& c, auto d) {
             // No element is named at all. The client leaves it to the guest to object, so the
             // call gets as far as the road like the others.
             c.performAccessibilityAction(std::nullopt, std::nullopt, "AXPress", AXTarget::front(), false, d);
         }),
         false},
        {"triggerMenuItem",
         call<void>([](auto& c, auto d) { c.triggerMenuItem({"File"}, AXTarget::front(), false, d); }),
         false},
        {"setAccessibilityValue", call<void>([](auto& c, auto d) {
             c.setAccessibilityValue("v", std::nullopt, std::nullopt, AXTarget::front(), d);
         }),
         false},
        {"getFocusedElement",
         call<PelkoClient::JSONObject>([](auto& c, auto d) { c.getFocusedElement(AXTarget::front(), d); }),
         false},
        {"sendPointerEvent", call<std::optional<std::string>>([](auto& c, auto d) {
             // A move without coordinates is enough here, as the client does not insist on them.
             c.sendPointerEvent("move", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         false},
        {"sendKeyboardInput", call<void>([](auto& c, auto d) {
             c.sendKeyboardInput("k", std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         false},
        {"exec",
         call<kit::ExecResponse>([](auto& c, auto d) { c.exec("true", std::nullopt, std::nullopt, d); }),
         false},
        {"getElements", call<std::string>([](auto& c, auto d) { c.getElements(d); }), false},
        {"captureGuestScreenshot",
         call<PelkoClient::GuestScreenshot>([](auto& c, auto d) { c.captureGuestScreenshot("png", 1, d); }),
         false},
        {"captureGuestAnnotatedScreenshot",
         call<std::string>([](auto& c, auto d) { c.captureGuestAnnotatedScreenshot(1, d); }), false},
        {"executeGuestBatch", call<std::string>([](auto& c, auto d) { c.executeGuestBatch({}, d); }), false},
        {"showWaitIndicator", call<void>([](auto& c, auto d) { c.showWaitIndicator(d); }), false},
        {"hideWaitIndicator", call<void>([](auto& c, auto d) { c.hideWaitIndicator(d); }), false},
        {"getFrontmostApp", call<std::optional<std::string>>([](auto& c, auto d) { c.getFrontmostApp(d); }),
         false},
        {"checkPermissions", call<std::string>([](auto& c, auto d) { c.checkPermissions(false, d); }), false},
        {"fetchLogs", call<Texts>([](auto& c, auto d) { c.fetchLogs(d); }), false},
    };
}

// A new serial queue for each client, standing in for the queue a machine would bring along.
std::shared_ptr<platform::DispatchQueue> testQueue() {
    return platform::DispatchQueue::makeSerial("pelkovm.helper.test");
}

// The source keeps its own reference to the device, so the device lives as long as the source
// does, and each call returns a new list with that one device.
PelkoClient::SocketDeviceSource devices(std::shared_ptr<platform::VirtioSocketDevice> device) {
    return [device] { return PelkoClient::SocketDevices{device}; };
}

// Runs the main loop until the probe answers. If it does not answer in time the result is true, so
// a test that expects an unhealthy guest fails on silence instead of passing.
bool health(PelkoClient& client) {
    std::optional<bool> answer;
    client.checkHealth([&](bool healthy) { answer = healthy; });
    runMainLoopUntil([&] { return answer.has_value(); });
    return answer.value_or(true);
}

// How a raw connection to the port fails (these tests expect it to).
Outcome rawConnectFailure(PelkoClient& client, std::uint32_t port) {
    // The connection type has no outcome text of its own here, so the error is repacked as a
    // failed Result<void>, which outcomeOf turns into "error: ...". The error is read without a
    // check, so call this only where the connect must fail.
    return run(client, [port](PelkoClient& c, auto done) {
        c.connectRaw(
            port, [done](auto result) { done(outcomeOf(platform::Result<void>::failure(result.error()))); });
    });
}

// The raw-connection lines logged while it lives, in order (other components may log meanwhile),
// with the connection's info lines switched on whatever the logging rules say.
class RawConnectionLog {
public:
    // The old setting is read in the initializer, before the body switches the lines on. Reading
    // it afterwards would give true each time, and the destructor could not restore anything.
    RawConnectionLog() : m_infoWasEnabled(category().isInfoEnabled()) {
        category().setEnabled(QtInfoMsg, true);
    }
    // The category is shared by the whole process, so the setting goes back to what the next test
    // expects to find.
    ~RawConnectionLog() { category().setEnabled(QtInfoMsg, m_infoWasEnabled); }
    std::vector<std::string> lines() const { return m_capture.linesStartingWith("connectRaw: "); }

private:
    // The category is handed out as const, but switching a level on or off changes it, hence the
    // cast.
    static QLoggingCategory& category() { return const_cast<QLoggingCategory&>(guestConnectionLog()); }

    bool m_infoWasEnabled;
    pelko::testing::LogCapture m_capture;
};

TEST(PelkoClientRoadTest, WithoutAnyRoadEveryOperationIsNotConnected) {
    // The typed empty pointer selects the constructor that takes a machine, not the one that takes
    // a source of devices. The queue is real, so the missing machine is the only reason for the
    // failures.
    PelkoClient client(std::shared_ptr<platform::VirtualMachine>(), testQueue());
    EXPECT_FALSE(client.hasVirtualMachine());
    for (const auto& operation : everyOperation())
        EXPECT_EQ(run(client, operation.call), "error: Not connected to guest") << operation.name;
    // The upload is not in the table, so it needs a call of its own.
    EXPECT_EQ(run(client, call<std::string>([](auto& c, auto d) {
                      c.sendFile("/etc/hostname", {}, {}, false, {}, {}, d);
                  })),
              "error: Not connected to guest");
    EXPECT_FALSE(health(client));
}

TEST(PelkoClientRoadTest, WithoutTheMachinesQueueNothingIsSent) {
    // A working device that would accept connections, so the missing queue alone must stop the
    // calls and a count of zero at the end means something.
    auto device = std::make_shared<SocketPairDevice>(answering(std::make_shared<ExchangeLog>(), ""));
    PelkoClient client(devices(device), nullptr);
    for (const auto& operation : everyOperation())
        EXPECT_EQ(run(client, operation.call), "error: Connection failed: VM queue not available")
            << operation.name;
    EXPECT_EQ(run(client, call<std::string>([](auto& c, auto d) {
                      c.sendFile("/etc/hostname", {}, {}, false, {}, {}, d);
                  })),
              "error: Connection failed: VM queue not available");
    EXPECT_FALSE(health(client));

    RawConnectionLog log;
    // The raw connection words this differently from the operations: it treats a missing queue
    // like a missing machine and reports "Not connected to guest".
    EXPECT_EQ(rawConnectFailure(client, 5002), "error: Not connected to guest");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"connectRaw: not connected (no VM or queue) for port 5002"});
    // Covers the whole test: the operations, the upload, the probe and the raw connection all gave
    // up before reaching the device.
    EXPECT_EQ(device->connectCount(), 0);
}

TEST(PelkoClientRoadTest, AMachineWithoutASocketDeviceCannotBeReached) {
    // A machine may have no device at all or a null entry in its list, and both must give the same
    // error. The lambdas are wrapped in the source type because each has a type of its own and a
    // braced list needs one common type.
    for (const auto& source :
         {PelkoClient::SocketDeviceSource([] { return PelkoClient::SocketDevices{}; }),
          PelkoClient::SocketDeviceSource([] { return PelkoClient::SocketDevices{nullptr}; })}) {
        PelkoClient client(source, testQueue());
        for (const auto& operation : everyOperation())
            EXPECT_EQ(run(client, operation.call), "error: Connection failed: No socket device available")
                << operation.name;
        EXPECT_FALSE(health(client));
        RawConnectionLog log;
        EXPECT_EQ(rawConnectFailure(client, 5003), "error: Connection failed: No socket device available");
        // The order of the lines shows that the device is looked up only after the work has been
        // handed to the queue.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"connectRaw: dispatching to vmQueue for port 5003",
                                                         "connectRaw: no socket device for port 5003"}));
    }
}

TEST(PelkoClientRoadTest, ARefusedConnectPassesTheFrameworksErrorOn) {
    auto device = std::make_shared<SocketPairDevice>(answering(std::make_shared<ExchangeLog>(), ""));
    device->refuseConnections(true);
    PelkoClient client(devices(device), testQueue());
    // Operations connect to port 5000. The raw connect below names port 5002 in the same sentence,
    // which shows that the port asked for is passed on.
    const std::string refused = "error: The connection to port 5000 failed: nothing listens on the port.";
    EXPECT_EQ(run(client, everyOperation().front().call), refused);
    EXPECT_FALSE(health(client));
    RawConnectionLog log;
    EXPECT_EQ(rawConnectFailure(client, 5002),
              "error: The connection to port 5002 failed: nothing listens on the port.");
    const auto lines = log.lines();
    // Calling back() on an empty list is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "connectRaw: failed to connect to port 5002: The connection to port 5002 failed: nothing "
              "listens on the port.");
}

TEST(PelkoClientRoadTest, ARawConnectionIsHandedOverOpen) {
    // Declared before the device because the handler refers to it and may still be running while
    // the test goes on.
    std::promise<std::string> received;
    auto device = std::make_shared<SocketPairDevice>([&](std::uint32_t, TestFd fd) {
        std::string bytes;
        // Returns only when the client's end is closed, so the promise is kept after the close
        // below and not after the write.
        platform::DescriptorIO::readToEnd(fd.get(), bytes);
        received.set_value(bytes);
    });
    PelkoClient client(devices(device), testQueue());
    RawConnectionLog log;
    std::optional<platform::VirtioSocketConnection> connection;
    client.connectRaw(5003, [&](auto result) { connection = std::move(result).value(); });
    ASSERT_TRUE(runMainLoopUntil([&] { return connection.has_value(); }));
    // Taken while the connection is open, because the log line must show this same number and the
    // descriptor is closed further down.
    const int fd = connection->fileDescriptor();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "connectRaw: dispatching to vmQueue for port 5003",
                               "connectRaw: calling socketDevice.connect(toPort: 5003)",
                               "connectRaw: connected to port 5003 (fd=" + std::to_string(fd) + ")",
                           }));
    platform::DescriptorIO::writeAll(fd, "mine");
    // Without this the handler would go on reading and the wait on the next line would not end.
    connection->close();
    // Blocks this thread without running the main loop, which works because the handler runs
    // elsewhere.
    EXPECT_EQ(received.get_future().get(), "mine");
    EXPECT_EQ(device->ports(), std::vector<std::uint32_t>{5003});
}

TEST(PelkoClientRoadTest, TheTokenTravelsWithEveryRequestButTheHealthProbe) {
    auto log = std::make_shared<ExchangeLog>();
    // One reply serves all operations. An empty JSON object does not suit each of them, but the
    // request has been recorded by then and that is all the test looks at.
    auto device =
        std::make_shared<SocketPairDevice>(answering(log, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
    PelkoClient client(devices(device), testQueue(), "s3cret");
    EXPECT_EQ(client.authToken(), "s3cret");
    for (const auto& operation : everyOperation()) {
        // The outcome is dropped on purpose: some operations may fail to make sense of the reply.
        run(client, operation.call);
        EXPECT_EQ(parseRequest(log->last().request).headers["Authorization"], "Bearer s3cret")
            << operation.name;
    }
    EXPECT_TRUE(health(client));
    // Compares the whole request, so an Authorization line or any other extra header would show.
    EXPECT_EQ(log->last().request, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// The reply is sent byte for byte as written, which allows for answers that are not proper HTTP.
struct HealthRow {
    std::string name;
    std::string reply;
    bool healthy;
};

TEST(PelkoClientRoadTest, TheHealthProbeLooksForTwoHundredInTheFirstBytes) {
    // The probe searches for the digits and does not parse the status line, so a 500 with
    // "X-Count: 200" counts as healthy. In the row after it the status line takes 19 bytes and the
    // filler 1100, which puts the digits at offset 1119, beyond what the probe looks at. An empty
    // reply is unhealthy.
    const std::vector<HealthRow> rows = {
        {"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true},
        {"Unavailable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false},
        {"TwoHundredElsewhere", "HTTP/1.1 500 Internal Server Error\r\nX-Count: 200\r\n\r\n", true},
        {"TwoHundredPastTheFirstRead", "HTTP/1.1 500 Oops\r\n" + std::string(1100, 'x') + "200", false},
        {"Nothing", "", false},
    };
    for (const auto& row : rows) {
        auto device =
            std::make_shared<SocketPairDevice>(answering(std::make_shared<ExchangeLog>(), row.reply));
        PelkoClient client(devices(device), testQueue());
        EXPECT_EQ(health(client), row.healthy) << row.name;
    }
}

TEST(PelkoClientRoadTest, RequestsInFlightTogetherUseConnectionsOfTheirOwn) {
    auto log = std::make_shared<ExchangeLog>();
    auto device = std::make_shared<SocketPairDevice>(
        answering(log, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"logs\":[]}"));
    PelkoClient client(devices(device), testQueue());
    // Adds 1 for a success and 100 for a failure. Eight successes give exactly 8, while three
    // successes and a failure give 103, which ends the wait early and fails the comparison.
    int done = 0;
    // The calls are started without waiting for answers in between, so they overlap.
    for (int i = 0; i < 8; ++i)
        client.fetchLogs([&](auto result) { done += result.ok() ? 1 : 100; });
    ASSERT_TRUE(runMainLoopUntil([&] { return done >= 8; }));
    EXPECT_EQ(done, 8);
    // One connection for each request, none shared or reused.
    EXPECT_EQ(device->connectCount(), 8);
}

TEST(PelkoClientRoadTest, ALargeBodyArrivesWhole) {
    auto log = std::make_shared<ExchangeLog>();
    auto device = std::make_shared<SocketPairDevice>(answering(log, "HTTP/1.1 200 OK\r\n\r\n"));
    PelkoClient client(devices(device), testQueue());
    // The sizes are 64 KiB exactly, one byte more, and 3 MiB (3145728 bytes), so a mistake at a
    // buffer's edge or in a repeated write would show as a lost or doubled piece.
    for (const std::size_t size : {std::size_t(65536), std::size_t(65537), std::size_t(3 << 20)}) {
        const std::string data(size, 'd');
        EXPECT_EQ(
            run(client, call<void>([data](auto& c, auto d) { c.setClipboard(data, "public.data", d); })),
            "ok");
        EXPECT_EQ(parseRequest(log->last().request).body, data);
    }
}

// The reply is read until the agent's end, however its bytes are split across reads.
TEST(PelkoClientRoadTest, ALargeReplyArrivesWhole) {
    // The lengths lie around 64 KiB for the body alone. The header comes on top, so the whole
    // reply is somewhat longer than the number given here.
    for (const std::size_t size :
         {std::size_t(65535), std::size_t(65536), std::size_t(65537), std::size_t(3 << 20)}) {
        const std::string body(size, 'r');
        auto device = std::make_shared<SocketPairDevice>(
            answering(std::make_shared<ExchangeLog>(),
                      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body));
        PelkoClient client(devices(device), testQueue());
        const Outcome outcome = run(client, call<std::string>([](auto& c, auto d) { c.getElements(d); }));
        // Compared with EXPECT_TRUE so that a failure does not print two texts of up to 3 MiB. The
        // size and the first 80 characters are enough to see what went wrong.
        EXPECT_TRUE(outcome == "ok: " + body) << size << " bytes: " << outcome.substr(0, 80);
    }
}

TEST(PelkoClientRoadTest, AnAgentThatHangsUpBeforeReadingFailsTheWrite) {
    // The handler returns at once without reading, and its end of the connection goes away with
    // the descriptor it was given.
    auto device = std::make_shared<SocketPairDevice>([](std::uint32_t, TestFd) {});
    PelkoClient client(devices(device), testQueue());
    // 8 MiB is far more than the socket takes in at once, so the client is still writing when the
    // other end is gone. A small body could fit into the buffer and the write would succeed. Error
    // 32 is EPIPE on Linux, and getting it as a value also shows that no SIGPIPE ended the
    // process.
    const std::string data(8 << 20, 'd');
    EXPECT_EQ(run(client, call<void>([data](auto& c, auto d) { c.setClipboard(data, "public.data", d); })),
              "error: Connection failed: Write failed: errno 32");
}

TEST(PelkoClientRoadTest, AHeaderThatWouldSplitTheRequestIsRefusedBeforeConnecting) {
    auto device = std::make_shared<SocketPairDevice>(answering(std::make_shared<ExchangeLog>(), ""));
    PelkoClient client(devices(device), testQueue());
    // The clipboard type becomes a header value. With the line break in it, the text after the
    // break would be a header of its own, so the client refuses the call instead of removing the
    // characters.
    EXPECT_EQ(run(client, call<void>([](auto& c, auto d) { c.setClipboard("x", "text\r\nX-Evil: 1", d); })),
              "error: Failed to encode request");
    // The byte 0xff cannot occur in UTF-8, so the identifier cannot be put into a JSON body. The
    // outcome is the same as for the header.
    EXPECT_EQ(run(client, call<void>([](auto& c, auto d) { c.launchApp("\xff", d); })),
              "error: Failed to encode request");
    // Both calls failed while the request was being built, before any connection was asked for.
    EXPECT_EQ(device->connectCount(), 0);
}

}  // namespace
}  // namespace pelko::helper
