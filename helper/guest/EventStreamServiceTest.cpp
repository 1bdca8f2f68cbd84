// The event-stream reader against a scripted stream (the test writes the guest's side of each
// connection) and against the simulated guest.
#include "helper/guest/EventStreamService.h"
#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/TestMachineTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>

namespace pelko::helper {
namespace {

using namespace testing;
using pelko::testing::runMainLoopUntil;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// The guest's side of port 5003: the test writes to the newest connection and may end it.
class StreamAgent {
public:
    // The handler runs on one of the device's threads and uses this agent through `this`, so the
    // agent must outlive every handler the device has started.
    SocketPairDevice::Handler handler() {
        return [this](std::uint32_t, TestFd fd) {
            {
                std::lock_guard lock(m_mutex);
                // Only the descriptor's number is noted here; `fd` keeps owning it and closes it
                // when the handler returns.
                m_current = fd.get();
                ++m_connections;
            }
            char sink[64];
            // What the client sends is thrown away. The loop is here to keep the guest's end open
            // until the reader closes its side or disconnect() shuts the socket down.
            while (platform::DescriptorIO::readSome(fd.get(), sink, sizeof sink) > 0) {
            }
            std::lock_guard lock(m_mutex);
            // A newer connection may have taken m_current over by now, and an older handler that
            // ends late must not wipe it. The number is cleared under the lock while `fd` is still
            // open, so send() and disconnect() never pick up a number that has already been
            // closed.
            if (m_current == fd.get())
                m_current = -1;
            ++m_ended;
        };
    }
    // Services the main loop until the n-th connection is there, then writes to it. The write runs
    // on a thread of its own while the main loop goes on: the reader only starts from the main
    // loop, and a long write fills the socket before it does.
    void send(const std::string& bytes, int connection = 1) {
        // The count alone is not enough: the n-th connection may have come and ended already,
        // which leaves m_current at -1.
        runMainLoopUntil([&] {
            std::lock_guard lock(m_mutex);
            return m_connections >= connection && m_current >= 0;
        });
        int fd;
        {
            std::lock_guard lock(m_mutex);
            // The writer gets a descriptor of its own. The handler may close its one at any
            // moment, and a reused number would send the bytes somewhere else.
            fd = ::dup(m_current);
        }
        std::atomic<bool> written{false};
        std::thread writer([&] {
            platform::DescriptorIO::writeAll(fd, bytes);
            ::close(fd);
            written = true;
        });
        // A text larger than the socket's buffer is written completely only while the service
        // reads, and the service needs the main loop to begin. Joining straight away would block
        // that loop and the writer with it.
        runMainLoopUntil([&] { return written.load(); });
        // The thread refers to `bytes`, `fd` and `written`, so it has to be over before this call
        // returns.
        writer.join();
    }
    // Writes to the current connection without running the main loop, and returns once the reader
    // has taken every byte: what it read is then on its way to the main thread.
    void sendUnseen(const std::string& bytes) {
        // Unlike send(), this does not wait for a connection: one must be open already.
        int fd;
        {
            std::lock_guard lock(m_mutex);
            fd = ::dup(m_current);
        }
        platform::DescriptorIO::writeAll(fd, bytes);
        // Starts above zero so that the queue is asked at least once. With 1 ms between the
        // questions, the loop gives up after roughly ten seconds.
        int unread = 1;
        for (int i = 0; i < 10000 && unread > 0; ++i) {
            // On a Unix socket this count falls to zero once the peer has taken everything that
            // was sent.
            if (::ioctl(fd, SIOCOUTQ, &unread) != 0)
                break;
            if (unread > 0)
                std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
    }
    // The agent ends the current connection.
    void disconnect() {
        // The handler needs this lock before it can return and close its descriptor, so the number
        // stays valid during the shutdown.
        std::lock_guard lock(m_mutex);
        // Both sides notice: the service's reader meets the end of the stream, and the handler's
        // read returns, after which the handler itself clears m_current and counts the end.
        if (m_current >= 0)
            ::shutdown(m_current, SHUT_RDWR);
    }
    // Connections made so far, ended ones included; it never goes down, so a value of 2 means that
    // the service has reconnected.
    int connections() {
        std::lock_guard lock(m_mutex);
        return m_connections;
    }
    int ended() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

private:
    // Guards the three fields below, which the handler threads write and the test's thread reads.
    std::mutex m_mutex;
    int m_current = -1;
    int m_connections = 0;
    int m_ended = 0;
};

// A service reading from a scripted agent. The order of the members matters: they are destroyed
// from the last to the first, so the agent, whose address the handlers hold, goes after the
// service, the client and this struct's hold on the device.
struct Reading {
    Reading()
        : device(std::make_shared<SocketPairDevice>(agent.handler())),
          client(std::make_shared<PelkoClient>([d = device] { return PelkoClient::SocketDevices{d}; },
                                               platform::DispatchQueue::makeSerial("pelkovm.helper.test"))),
          service(50ms) {
        // Only starts the reading; the connection is made while the main loop runs, which is why
        // the tests send through the agent, whose send() runs it.
        service.start(client);
    }
    // Ends the connection, so that the handler's blocked read returns. The device's destructor
    // joins that handler and would otherwise wait for it.
    ~Reading() { service.stop(); }

    StreamAgent agent;
    std::shared_ptr<SocketPairDevice> device;
    std::shared_ptr<PelkoClient> client;
    EventStreamService service;
};

TEST(EventStreamServiceTest, ALineSplitAcrossWritesIsAppliedOnceItsLineFeedArrives) {
    Reading r;
    int notified = 0;
    QObject watcher;
    QObject::connect(&r.service, &EventStreamService::queuedGuestFilesChanged, &watcher, [&] { ++notified; });
    r.agent.send(R"({"type":"files","fi)");
    r.agent.send(R"(les":["/a b"]})");
    // The condition never holds, so this simply runs the main loop for 100 ms, time enough for a
    // wrongly early notification to show up.
    runMainLoopUntil([] { return false; }, 100ms);
    EXPECT_EQ(notified, 0);
    r.agent.send("\n");
    ASSERT_TRUE(runMainLoopUntil([&] { return notified == 1; }));
    EXPECT_EQ(r.service.queuedGuestFiles(), Texts{"/a b"});
    EXPECT_EQ(r.service.queuedGuestFileCount(), 1u);
}

TEST(EventStreamServiceTest, EventsOfOneReadApplyInOrderAndRepeatsNotifyAgain) {
    Reading r;
    std::vector<std::string> order;
    QObject watcher;
    QObject::connect(&r.service, &EventStreamService::queuedGuestFilesChanged, &watcher,
                     [&] { order.push_back("files"); });
    QObject::connect(&r.service, &EventStreamService::detectedGuestPortsChanged, &watcher,
                     [&] { order.push_back("ports"); });
    QObject::connect(&r.service, &EventStreamService::foregroundAppChanged, &watcher,
                     [&] { order.push_back("app"); });
    // Six lines in one write, of which four become events. The text that is not JSON and the empty
    // line are skipped without ending the stream, since the application event after them still
    // arrives.
    r.agent.send(R"({"type":"ports","ports":[{"port":3000,"process":"node"},{"port":"80"},{"port":8080}]})"
                 "\n"
                 R"({"type":"files","files":["/x"]})"
                 "\n"
                 R"({"type":"files","files":["/x"]})"
                 "\n"
                 "not json\n\n"
                 R"({"type":"app","name":"Safari","bundleId":"com.apple.Safari"})"
                 "\n");
    ASSERT_TRUE(runMainLoopUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"ports", "files", "files", "app"}));
    // The entry whose port is the text "80" is left out alone, and the one without a process keeps
    // its number with an empty name.
    EXPECT_EQ(r.service.detectedGuestPorts(), (std::vector<GuestPort>{{3000, "node"}, {8080, ""}}));
    EXPECT_EQ(r.service.foregroundApp(), (GuestForegroundApp{"Safari", "com.apple.Safari", nullptr}));
}

TEST(EventStreamServiceTest, PortsInTheLegacyFormAndUnreadablePortsLeaveTheLastList) {
    Reading r;
    // The older form lists bare numbers, which become ports with an empty process name.
    r.agent.send(R"({"type":"ports","ports":[22,5432]})"
                 "\n");
    ASSERT_TRUE(runMainLoopUntil([&] { return r.service.detectedGuestPorts().size() == 2; }));
    EXPECT_EQ(r.service.detectedGuestPorts(), (std::vector<GuestPort>{{22, ""}, {5432, ""}}));
    // A text in place of the list gives no event at all. The files event behind it serves as a
    // marker: events apply in order, so once it shows, the unreadable line has been dealt with and
    // the two ports must still be there.
    r.agent.send(R"({"type":"ports","ports":"22"})"
                 "\n"
                 R"({"type":"log","message":"marker"})"
                 "\n"
                 R"({"type":"files","files":["/after"]})"
                 "\n");
    ASSERT_TRUE(runMainLoopUntil([&] { return !r.service.queuedGuestFiles().empty(); }));
    EXPECT_EQ(r.service.detectedGuestPorts().size(), 2u);
    // An empty list is a valid event, unlike an unreadable one, and replaces the two ports with
    // none.
    r.agent.send(R"({"type":"ports","ports":[]})"
                 "\n");
    ASSERT_TRUE(runMainLoopUntil([&] { return r.service.detectedGuestPorts().empty(); }));
}

TEST(EventStreamServiceTest, OnlyNewWebAddressesWaitUntilCleared) {
    Reading r;
    // The guest repeats every address it still holds in each announcement.
    r.agent.send(
        R"({"type":"urls","urls":["https://a.example"]})"
        "\n"
        R"({"type":"urls","urls":["https://a.example","ftp://b.example","file:///etc"]})"
        "\n"
        R"({"type":"urls","urls":["https://a.example","ftp://b.example","file:///etc","http://c.example",)"
        R"("mailto:d@example.com"]})"
        "\n");
    // The first announcement brings a.example, the second adds only refused addresses, and the
    // third adds c.example and a refused mail address. The repeats of a.example are not added
    // again.
    ASSERT_TRUE(runMainLoopUntil([&] {
        return r.service.pendingURLs() == (Texts{"https://a.example", "http://c.example"});
    }));
    // Clears what waits for the host but not the memory of the guest's last announcement, which
    // the next step depends on.
    r.service.clearPendingURLs();
    EXPECT_TRUE(r.service.pendingURLs().empty());

    // A reader that connects again hears the same list: nothing new. The same address asked for
    // once more is.
    r.agent.send(
        R"({"type":"urls","urls":["https://a.example","ftp://b.example","file:///etc","http://c.example",)"
        R"("mailto:d@example.com"]})"
        "\n"
        R"({"type":"files","files":["/after"]})"
        "\n");
    // Waits for the event behind the repeated announcement, so that the empty list checked next is
    // not merely one that has not been filled yet.
    ASSERT_TRUE(runMainLoopUntil([&] { return r.service.queuedGuestFiles() == Texts{"/after"}; }));
    EXPECT_TRUE(r.service.pendingURLs().empty());
    // The list now holds c.example twice where the previous announcement held it once, so exactly
    // one request is new and c.example waits again.
    r.agent.send(
        R"({"type":"urls","urls":["https://a.example","ftp://b.example","file:///etc","http://c.example",)"
        R"("mailto:d@example.com","http://c.example"]})"
        "\n");
    ASSERT_TRUE(runMainLoopUntil([&] { return r.service.pendingURLs() == Texts{"http://c.example"}; }));
}

TEST(EventStreamServiceTest, GuestLogLinesGoToStandardOutput) {
    ::testing::internal::CaptureStdout();
    {
        // The inner scope destroys the service before the captured output is collected, so nothing
        // is printed after the capture has ended.
        Reading r;
        // In the second message the escapes belong to the JSON text, so parsing turns them into
        // real control bytes. The expected output shows each as visible characters, for example
        // the byte 0x1b as the four characters \x1b.
        r.agent.send(R"({"type":"log","message":"hello from the guest"})"
                     "\n"
                     R"({"type":"log","message":"\u001b[2J\u001b]0;owned\u0007"})"
                     "\n"
                     R"({"type":"files","files":["/done"]})"
                     "\n");
        ASSERT_TRUE(runMainLoopUntil([&] { return !r.service.queuedGuestFiles().empty(); }));
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[Guest] hello from the guest\n"), std::string::npos);
    // Escape sequences from the guest never reach the terminal.
    EXPECT_NE(printed.find("[Guest] \\x1b[2J\\x1b]0;owned\\x07\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);
}

TEST(EventStreamServiceTest, ALostConnectionDropsItsUnfinishedLineAndIsMadeAgain) {
    Reading r;
    // The JSON is complete, but without its line feed it is no line yet and must be forgotten
    // along with the connection.
    r.agent.send(R"({"type":"files","files":["/never"]})");
    r.agent.disconnect();
    ASSERT_TRUE(runMainLoopUntil([&] { return r.agent.connections() == 2; }));
    r.agent.send(R"({"type":"files","files":["/second"]})"
                 "\n",
                 2);
    ASSERT_TRUE(runMainLoopUntil([&] { return !r.service.queuedGuestFiles().empty(); }));
    // Had the leftover been kept, it would have been joined to the new line, and the two objects
    // in one line would not have parsed.
    EXPECT_EQ(r.service.queuedGuestFiles(), Texts{"/second"});
}

TEST(EventStreamServiceTest, ALineLongerThanTheLimitDropsTheConnection) {
    Reading r;
    // One byte over the limit, 8388609 in all, and no line feed among them, so the reader has to
    // give up rather than go on collecting.
    r.agent.send(std::string(EventStreamService::maxLineBytes + 1, 'x'));
    ASSERT_TRUE(runMainLoopUntil([&] { return r.agent.connections() == 2; }));
    EXPECT_EQ(r.agent.ended(), 1);
    // The argument 2 makes send() wait for the second connection, which shows that the service
    // reads normally again after the overlong line.
    r.agent.send(R"({"type":"files","files":["/fine"]})"
                 "\n",
                 2);
    ASSERT_TRUE(runMainLoopUntil([&] { return !r.service.queuedGuestFiles().empty(); }));
}

TEST(EventStreamServiceTest, StopEmptiesTheStateInOrderAndDropsLateEvents) {
    Reading r;
    r.agent.send(R"({"type":"files","files":["/a"]})"
                 "\n"
                 R"({"type":"ports","ports":[22]})"
                 "\n"
                 R"({"type":"app","name":"S","bundleId":"s"})"
                 "\n"
                 R"({"type":"urls","urls":["https://a.example"]})"
                 "\n");
    // The URLs come last in the write and events apply in order, so once they show, the other
    // three properties are set too.
    ASSERT_TRUE(runMainLoopUntil([&] { return !r.service.pendingURLs().empty(); }));
    // The watcher is connected only now, so `order` records what stop() emits and none of the four
    // events before it.
    std::vector<std::string> order;
    QObject watcher;
    QObject::connect(&r.service, &EventStreamService::queuedGuestFilesChanged, &watcher,
                     [&] { order.push_back("files"); });
    QObject::connect(&r.service, &EventStreamService::detectedGuestPortsChanged, &watcher,
                     [&] { order.push_back("ports"); });
    QObject::connect(&r.service, &EventStreamService::foregroundAppChanged, &watcher,
                     [&] { order.push_back("app"); });
    QObject::connect(&r.service, &EventStreamService::pendingURLsChanged, &watcher,
                     [&] { order.push_back("urls"); });

    // An event read before the stop and not yet applied is dropped.
    r.agent.sendUnseen(R"({"type":"urls","urls":["https://late.example"]})"
                       "\n");
    // The main loop has not run since the late event was read, so that event is still on its way
    // when the stop comes.
    r.service.stop();
    // Checked without running the loop: stop() must notify before it returns, once for each
    // property.
    EXPECT_EQ(order, (std::vector<std::string>{"files", "ports", "app", "urls"}));
    EXPECT_TRUE(r.service.queuedGuestFiles().empty());
    EXPECT_TRUE(r.service.detectedGuestPorts().empty());
    EXPECT_FALSE(r.service.foregroundApp());
    EXPECT_TRUE(r.service.pendingURLs().empty());
    // The connection ends with the stop, and no other is made.
    ASSERT_TRUE(runMainLoopUntil([&] { return r.agent.ended() == 1; }));
    // 300 ms is six times the retry interval, so a reconnection that was still planned would come
    // within it.
    runMainLoopUntil([] { return false; }, 300ms);
    EXPECT_EQ(r.agent.connections(), 1);
    // Still four: the late event changed nothing and notified nobody, although the loop has run in
    // the meantime.
    EXPECT_EQ(order.size(), 4u);
}

// An agent that ends every connection at once is asked less and less often, not every interval.
TEST(EventStreamServiceTest, ConnectionsThatBringNothingAreRetriedLessAndLessOften) {
    std::atomic<int> connections{0};
    // The handler returns at once, and its descriptor closes with it, so each connection ends
    // without having delivered an event.
    auto device = std::make_shared<SocketPairDevice>([&](std::uint32_t, TestFd) { ++connections; });
    auto client = std::make_shared<PelkoClient>([device] { return PelkoClient::SocketDevices{device}; },
                                                platform::DispatchQueue::makeSerial("pelkovm.helper.test"));
    EventStreamService service(50ms);
    service.start(client);
    // Every 50 ms this would be some thirty; doubling from 50 ms, at most six.
    runMainLoopUntil([] { return false; }, 1500ms);
    service.stop();
    EXPECT_GE(connections.load(), 1);
    // Waits of 50, 100, 200 and 400 ms add up to 750 ms, and a fifth of 800 ms ends beyond the
    // 1500 ms window. The bound leaves some slack above that, yet retries at a steady interval
    // would far exceed it.
    EXPECT_LE(connections.load(), 7);
}

TEST(EventStreamServiceGuestTest, FollowsTheGuestAcrossAnAgentRestart) {
    TestMachine machine;
    EventStreamService service(50ms);
    service.start(std::make_shared<PelkoClient>(machine.virtualMachine(), machine.queue()));
    // The application event shows that the first connection delivers before anything is queued or
    // restarted.
    ASSERT_TRUE(runMainLoopUntil([&] { return service.foregroundApp().has_value(); }));
    EXPECT_EQ(service.foregroundApp()->bundleId, "com.apple.finder");

    const auto offered = machine.scratchPath("report.txt");
    std::ofstream(offered) << "x";
    // The reply names the path under which the guest holds the file, and that path, not the one
    // offered, is what the service must report.
    const std::string queued = machine.control({{"op", "queueFile"}, {"path", offered.string()}}).at("path");
    ASSERT_TRUE(runMainLoopUntil([&] { return service.queuedGuestFiles() == Texts{queued}; }));

    // Switching the agent off and on stands for a restart. The address is announced afterwards, so
    // it can arrive only if the service follows the guest across it.
    machine.control({{"op", "agent"}, {"enabled", false}});
    machine.control({{"op", "agent"}, {"enabled", true}});
    machine.control({{"op", "announceURL"}, {"url", "https://example.com/after"}});
    ASSERT_TRUE(
        runMainLoopUntil([&] { return service.pendingURLs() == Texts{"https://example.com/after"}; }));

    service.stop();
    machine.control({{"op", "announceURL"}, {"url", "https://example.com/late"}});
    // The late address was announced after the stop; these 300 ms give it the chance to arrive
    // wrongly.
    runMainLoopUntil([] { return false; }, 300ms);
    EXPECT_TRUE(service.pendingURLs().empty());
    EXPECT_TRUE(service.queuedGuestFiles().empty());
    EXPECT_FALSE(service.foregroundApp());
}

}  // namespace
}  // namespace pelko::helper
