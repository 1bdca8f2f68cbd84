// The automation socket through a real Unix socket: the health reply byte for byte, how a request
// is collected, who may connect, stopping, and the endpoints against a scripted guest agent.
#include "helper/runtime/HostAPIService.h"

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HostAPIServiceTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/SanitizedBuild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelko::helper {
namespace {

using testing::exchange;
using testing::healthReply;
using testing::ScriptedAgentDevice;

// Runs a listening service against a scripted guest agent, sends it raw request bytes over its
// socket and compares the reply, and often what reached the agent, with what is expected. The
// tests go from the socket file and "/health" through the collecting of a request to stopping,
// restarting, descriptors, threads and a second user. The service keeps the guest client weakly,
// so the fixture's m_client has to stay alive for requests to reach the agent. The server, its
// clients and the test share one process, so descriptor limits and counts cover all of them.
class HostAPIServiceTest : public testing::ListeningHostAPIServiceTest {
protected:
    HostAPIServiceTest() : ListeningHostAPIServiceTest("Test VM") {}
    // Each piece is a separate write, so a test decides where a request is split. With closeAfter
    // the client's side ends after the last piece, which is how a request cut short is told from
    // one still on its way.
    std::string send(const std::vector<std::string>& pieces, bool closeAfter = false) {
        return exchange(m_service->socketPath(), pieces, closeAfter);
    }
};

// The modes come from two places: the constructor sets the folder to 0700, and bindAndListen sets
// the socket to 0600 under its staging name, before the rename makes it visible at this path.
TEST_F(HostAPIServiceTest, SocketLivesInTheUsersDataFolderWithOnlyTheUsersAccess) {
    EXPECT_EQ(m_service->socketPath(), m_home.path() + "/PelkoVM/api/Test VM.PelkoVM.sock");
    struct stat folder {
    }, socketFile{};
    ASSERT_EQ(::stat(HostAPIService::socketFolder().c_str(), &folder), 0);
    ASSERT_EQ(::stat(m_service->socketPath().c_str(), &socketFile), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(socketFile.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
}

// serve compares only the endpoint path and never looks at the method, so DELETE gets the same
// reply as GET, and "?x=1" does not count as part of the path.
TEST_F(HostAPIServiceTest, HealthIsAnsweredByteForByteForAnyMethodAndQuery) {
    for (const std::string request : {"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                      "GET /health?x=1 HTTP/1.1\r\n\r\n", "DELETE /health HTTP/1.1\r\n\r\n"})
        EXPECT_EQ(send({request}), healthReply) << request;
    // An empty list shows that serve replied before it looked for a client; a health request
    // passed on to the guest would be recorded here.
    EXPECT_TRUE(m_agent->requests().empty());
}

TEST_F(HostAPIServiceTest, HealthNeedsNoGuestClient) {
    // The service has only a weak pointer, so once this reference goes its lock() gives null and
    // guest requests find no client.
    m_client.reset();
    EXPECT_EQ(send({"GET /health HTTP/1.1\r\n\r\n"}), healthReply);
    // Without a client there is nothing that completes on arrival, so serve posts this request to
    // the main queue, where route passes a null client to the proxy. The error text is the proxy's
    // answer to that null.
    EXPECT_NE(send({"GET /api/v1/apps HTTP/1.1\r\n\r\n"}).find(R"({"error":"Guest client not available"})"),
              std::string::npos);
}

// Covers the branch of serve that uses completingOnArrival: such a request is proxied without the
// main queue. Had it been posted to route instead, it would sit in the queue for as long as this
// test blocks.
TEST_F(HostAPIServiceTest, GuestRequestsAreAnsweredWhileTheMainThreadIsBusy) {
    // The client runs on a thread of its own while the main thread waits here without serving
    // its loop: the reply has to come without it.
    std::promise<std::string> reply;
    std::thread client([&] {
        const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most size - 1 bytes into a zeroed structure leaves the last byte as the
        // terminating NUL, whatever the path's length.
        std::strncpy(address.sun_path, m_service->socketPath().c_str(), sizeof address.sun_path - 1);
        std::string received;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            platform::DescriptorIO::writeAll(fd.get(), "GET /api/v1/elements HTTP/1.1\r\n\r\n") == 0)
            platform::DescriptorIO::readToEnd(fd.get(), received);
        // Set on every path, also when connecting or writing failed; the empty string then fails
        // the check for the reply's text instead of leaving the future waiting.
        reply.set_value(received);
    });
    auto answer = reply.get_future();
    // wait_for blocks this thread without running its loop, which is the condition under test.
    const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Reached only when the test has already failed: running the loop now lets a reply that
    // depended on it arrive, so that the join below can return.
    if (!answered)
        pelko::testing::runMainLoopUntil(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(30));
    client.join();
    // Holds the result from before the loop was run, so a reply that came only with the loop's
    // help still counts as a failure.
    EXPECT_TRUE(answered);
    const std::string received = answer.get();
    EXPECT_NE(received.find(R"({"ok":true})"), std::string::npos) << received;
}

// One request as it arrives on the wire and what becomes of it. A row that does not close must be
// answerable from its own bytes, because the server goes on waiting for missing ones until
// idleTimeout.
struct ReadingRow {
    const char* name;
    std::vector<std::string> pieces;
    bool closeAfter;
    // What the guest receives as the clipboard's bytes, or the reply's start when it gets nothing.
    std::string expectedBody;
    // Compared as a prefix, so a status line is enough. Empty means that the connection must end
    // without a single byte of reply.
    std::string expectedReplyStart;
};

class HostAPIReadingTest : public HostAPIServiceTest, public ::testing::WithParamInterface<ReadingRow> {};

// Stops before the blank line, so each row adds its own length line and ends the header itself
// with "\r\n\r\n".
const std::string clipboardHead = "POST /api/v1/clipboard HTTP/1.1\r\nX-Clipboard-Type: t\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, HostAPIReadingTest,
    ::testing::Values(
        ReadingRow{"HeaderInPieces",
                   {"POST /api/v1/clip", "board HTTP/1.1\r\nContent-Le", "ngth: 2\r\n\r", "\nhi"},
                   false,
                   "hi",
                   "HTTP/1.1 200 OK"},
        ReadingRow{"BodyInLaterReads",
                   {clipboardHead + "Content-Length: 10\r\n\r\n", "hello", "world"},
                   false,
                   "helloworld",
                   "HTTP/1.1 200 OK"},
        ReadingRow{"BytesBeyondTheLengthAreLeftOut",
                   {clipboardHead + "Content-Length: 2\r\n\r\nhello"},
                   false,
                   "he",
                   "HTTP/1.1 200 OK"},
        ReadingRow{"PlusSign",
                   {clipboardHead + "Content-Length: +3\r\n\r\n", "abc"},
                   false,
                   "abc",
                   "HTTP/1.1 200 OK"},
        ReadingRow{"LastLengthLineCounts",
                   {clipboardHead + "Content-Length: 1\r\ncontent-length: \t4 \r\n\r\n", "ab", "cd"},
                   false,
                   "abcd",
                   "HTTP/1.1 200 OK"},
        ReadingRow{"NegativeLengthEndsWithTheHeader",
                   {clipboardHead + "Content-Length: -5\r\n\r\n"},
                   false,
                   "",
                   "HTTP/1.1 400 Bad Request"},
        ReadingRow{"UnparsableLengthIsZero",
                   {clipboardHead + "Content-Length: 12abc\r\n\r\n"},
                   false,
                   "",
                   "HTTP/1.1 400 Bad Request"},
        ReadingRow{"LengthTooLargeToAddIsRefused",
                   {clipboardHead + "Content-Length: 9223372036854775807\r\n\r\n", "tail"},
                   false,
                   "",
                   "HTTP/1.1 413 Content Too Large"},
        ReadingRow{"BodyBeyondTheBoundIsRefused",
                   {clipboardHead + "Content-Length: 268435457\r\n\r\n"},
                   false,
                   "",
                   "HTTP/1.1 413 Content Too Large"},
        ReadingRow{"HeaderBeyondTheBoundIsRefused",
                   {clipboardHead + "X-Long: " + std::string(70000, 'x')},
                   false,
                   "",
                   "HTTP/1.1 431 Request Header Fields Too Large"},
        // The client's side ended before the body it announced: nothing of it is stored as if whole.
        ReadingRow{"ShortBodyIsRefusedWhenTheClientCloses",
                   {clipboardHead + "Content-Length: 100\r\n\r\n", "abc"},
                   true,
                   "",
                   "HTTP/1.1 400 Bad Request"},
        ReadingRow{"ShortCollectedBodyIsRefusedWhenTheClientCloses",
                   {"POST /api/v1/clipboard HTTP/1.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\n\r\n",
                    "abc"},
                   true,
                   "",
                   "HTTP/1.1 400 Bad Request"},
        ReadingRow{"LengthWithSpacesAround",
                   {clipboardHead + "Content-Length:  12 \r\n\r\n", "hello ", "world!"},
                   false,
                   "hello world!",
                   "HTTP/1.1 200 OK"},
        ReadingRow{"NameInCapitals",
                   {clipboardHead + "CONTENT-LENGTH: 3\r\n\r\n", "a", "bc"},
                   false,
                   "abc",
                   "HTTP/1.1 200 OK"},
        ReadingRow{"SpaceBeforeTheColonDoesNotCountSoNoBodyIsRead",
                   {clipboardHead + "Content-Length : 3\r\n\r\nab"},
                   false,
                   "",
                   "HTTP/1.1 400 Bad Request"},
        ReadingRow{"NoLengthEndsWithTheHeaderAndLeavesOutWhatCameWithIt",
                   {clipboardHead + "\r\nxyz"},
                   false,
                   "",
                   "HTTP/1.1 400 Bad Request"},
        // "é" is two bytes: the body starts right after the header's bytes, not its characters.
        ReadingRow{
            "MultiByteHeaderIsMeasuredInBytes",
            {"POST /api/v1/clipboard?n=\xc3\xa9 HTTP/1.1\r\nX-Clipboard-Type: t\r\nContent-Length: 4\r\n\r\n",
             "ab", "cd"},
            false,
            "abcd",
            "HTTP/1.1 200 OK"},
        ReadingRow{"BinaryBodyArrivesUnchanged",
                   {clipboardHead + "Content-Length: 6\r\n\r\n" + std::string("\0\xff\r\n\r\n", 6)},
                   false,
                   std::string("\0\xff\r\n\r\n", 6),
                   "HTTP/1.1 200 OK"},
        ReadingRow{"HeaderCutShortIsStillServed", {"GET /health HTTP/1.1\r\n"}, true, "", healthReply},
        ReadingRow{"RequestLineAloneIsStillServed", {"GET /health"}, true, "", healthReply},
        ReadingRow{"NothingReceivedGetsNoReply", {}, true, "", ""},
        ReadingRow{"HeaderNotUTF8GetsNoReply", {"GET /health\xff HTTP/1.1\r\n\r\n"}, true, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HostAPIReadingTest, RequestIsCollectedAsItsLengthSays) {
    const auto& row = GetParam();
    const std::string reply = send(row.pieces, row.closeAfter);
    EXPECT_EQ(reply.substr(0, row.expectedReplyStart.size()), row.expectedReplyStart) << reply;
    // An empty prefix matches any reply, so silence needs a check of its own.
    if (row.expectedReplyStart.empty()) {
        EXPECT_EQ(reply, "");
    }
    if (!row.expectedBody.empty()) {
        // Looks at the bytes the agent got, since a 200 alone would not show that the body was cut
        // or joined at the right place.
        EXPECT_EQ(agentBody(), row.expectedBody);
    } else if (row.expectedReplyStart.starts_with("HTTP/1.1 4")) {
        // A refused request leaves the guest's state alone: it gets none, or one shorter than it
        // announces, which the guest refuses too.
        for (const auto& request : m_agent->requests()) {
            const auto end = request.find("\r\n\r\n");
            const auto length = request.find("Content-Length: ");
            // A missing length line fails here too: find then gives npos, which is not less than
            // end.
            ASSERT_TRUE(end != std::string::npos && length < end) << request;
            // The left side is the body as forwarded, without the 4 bytes of the blank line; 16 is
            // the length of "Content-Length: ", and stoul stops at the line's end. With 100
            // announced and "abc" sent, at most 3 is compared with 100. A forwarded request that
            // announces 0 would fail, as 0 is not less than 0.
            EXPECT_LT(request.size() - end - 4, std::stoul(request.substr(length + 16))) << request;
        }
    }
}

// The longest path a Unix socket address holds here is 107 bytes and its NUL.
TEST_F(HostAPIServiceTest, APathThatFitsTheAddressBindsAndALongerOneIsRefused) {
    // What is left for the VM's name after the folder, its slash and the 13 bytes of
    // ".PelkoVM.sock". With extra 0 the path is 107 bytes and fills the 108-byte field with its
    // NUL; with extra 1 it needs 109 and bindAndListen refuses it.
    const std::size_t room =
        107 - (HostAPIService::socketFolder().size() + 1) - std::string(".PelkoVM.sock").size();
    for (const std::size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        HostAPIService service(std::string(room + extra, 'n'));
        EXPECT_EQ(service.socketPath().size(), 107 + extra);
        // At 107 bytes there is no room for the staging name, which adds a dot and the process id,
        // so this also takes the way where the socket is bound directly under its final name.
        service.start(m_client, nullptr);
        EXPECT_EQ(service.isListening(), extra == 0);
        EXPECT_EQ(std::filesystem::exists(service.socketPath()), extra == 0);
        if (extra == 0) {
            EXPECT_EQ(exchange(service.socketPath(), {"GET /health HTTP/1.1\r\n\r\n"}), healthReply);
        }
    }
}

// The file goes only because its device and inode still match those noted at binding; the failed
// connection shows that nothing is left to reach at the path.
TEST_F(HostAPIServiceTest, StopEndsServingAndRemovesTheFile) {
    const std::string path = m_service->socketPath();
    m_service->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(exchange(path, {"GET /health HTTP/1.1\r\n\r\n"}), "connect failed");
}

TEST_F(HostAPIServiceTest, AServerStartedLaterOnTheSamePathKeepsItsSocket) {
    // Someone removed the running server's file, so the name was free for the later one.
    std::filesystem::remove(m_service->socketPath());
    // With the file gone, holderOf reports ENOENT and the second service takes the name, although
    // the first still has its own socket open.
    HostAPIService later("Test VM");
    later.start(m_client, nullptr);
    ASSERT_TRUE(later.isListening());
    // The path now leads to a file with another inode than the first service noted, so closeSocket
    // must leave it in place.
    m_service->stop();
    EXPECT_TRUE(std::filesystem::exists(later.socketPath()));
    EXPECT_EQ(exchange(later.socketPath(), {"GET /health HTTP/1.1\r\n\r\n"}), healthReply);
}

// The old service is stopped before the new one binds the same path. Several requests are sent
// because a listener left behind, or a descriptor number still tied to the old loop, might take
// only some of the connections.
TEST_F(HostAPIServiceTest, ARestartedServerGetsEveryConnection) {
    m_service->stop();
    // The new service is built before the old one is destroyed. That does no harm here, because
    // the old one is already stopped and its destructor then does nothing.
    m_service = std::make_unique<HostAPIService>("Test VM");
    m_service->start(m_client, nullptr);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(send({"GET /health HTTP/1.1\r\n\r\n"}), healthReply);
}

TEST_F(HostAPIServiceTest, NoDescriptorLeaksOverAThousandRequests) {
    // Listing the folder opens a descriptor that shows up in the listing itself; it is in both
    // counts and so cancels out.
    const auto count = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    // Answered here, answered through the guest, refused, and closed unanswered.
    const struct {
        std::vector<std::string> pieces;
        std::string replyStart;
    } kinds[] = {
        {{"GET /health HTTP/1.1\r\n\r\n"}, healthReply},
        {{clipboardHead + "Content-Length: 2\r\n\r\nhi"}, "HTTP/1.1 200 OK"},
        {{"GET /nothing HTTP/1.1\r\n\r\n"}, "HTTP/1.1 404 Not Found"},
        {{}, ""},
    };
    // One request of each kind goes first, so that descriptors opened on first use and then kept
    // are already part of the count before the loop.
    for (const auto& kind : kinds)
        send(kind.pieces, true);
    const auto before = count();
    for (int i = 0; i < 1000; ++i) {
        // The four kinds take turns, 250 requests each, so a leak on any one of these ways would
        // add up far beyond a stray descriptor.
        const auto& kind = kinds[i % std::size(kinds)];
        ASSERT_EQ(send(kind.pieces, true).substr(0, kind.replyStart.size()), kind.replyStart) << i;
    }
    EXPECT_EQ(count(), before);
}

// Out of descriptors, accept fails until some are free again; the loop waits and then serves.
TEST_F(HostAPIServiceTest, AConnectionWaitingForADescriptorIsServedOnceOneIsFree) {
    if (pelko::testing::typeChecksNeedAFreeDescriptor)
        GTEST_SKIP() << "the sanitizers' type checks need a free descriptor";
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    // A low limit keeps the number of fillers small; the minimum avoids raising a soft limit that
    // is already below 512.
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Made before the fillers, since no socket could be opened once they have used up the limit.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    std::vector<int> fillers;
    // Duplicates until dup fails. The server runs in this process, so from here on its accept has
    // no descriptor to give a connection either.
    for (int fd; (fd = ::dup(client)) >= 0;)
        fillers.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_service->socketPath().c_str(), sizeof address.sun_path - 1);
    // Connecting uses the descriptor the client already has, and the kernel completes it from the
    // listening socket's backlog before anyone accepts. The request sent next waits in the
    // socket's buffer in the same way.
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /health HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    // A while for the accept loop to fail on it a few times; no descriptor can answer meanwhile.
    pollfd readable{client, POLLIN, 0};
    ::poll(&readable, 1, 300);
    for (const int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);

    std::string reply;
    std::atomic<bool> done{false};
    // Reading happens on a second thread so that the main loop can run meanwhile. The reply is
    // looked at only after the join, so the flag is the only thing both threads touch at once.
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t count; (count = ::read(client, buffer, sizeof buffer)) > 0;)
            reply.append(buffer, std::size_t(count));
        done = true;
    });
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return done.load(); }, std::chrono::seconds(30)));
    ::shutdown(client, SHUT_RDWR);
    // The shutdown just before makes a pending read return, so the join ends even when no reply
    // came within the 30 seconds.
    reader.join();
    ::close(client);
    EXPECT_EQ(reply, healthReply);
}

// Values the guest chose that would end their header line, or add one, make an invalid guest reply.
TEST_F(HostAPIServiceTest, GuestValuesThatWouldBreakTheReplyHeaderAreRefused) {
    // The values carry a line feed, a carriage return or a NUL in the middle. The row with the NUL
    // gives its length, 28 + 1 + 15 = 44 bytes, because a string built from the bare literal would
    // end at the NUL.
    const struct {
        const char* request;
        std::string guestHeader;
    } rows[] = {
        {"GET /api/v1/clipboard HTTP/1.1\r\n\r\n", "X-Clipboard-Type: public.png\nX-Injected: yes"},
        {"GET /api/v1/clipboard HTTP/1.1\r\n\r\n", "X-Clipboard-Type: public.png\rX-Injected: yes"},
        {"GET /api/v1/clipboard HTTP/1.1\r\n\r\n",
         std::string("X-Clipboard-Type: public.png\0X-Injected: yes", 44)},
        {"GET /vm/screenshot HTTP/1.1\r\n\r\n", "Content-Type: image/png\nX-Injected: yes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.guestHeader);
        // Apart from the value the reply is well formed, with a length of 2 and the body "hi", so
        // the value alone accounts for the 500.
        m_agent->setReply("HTTP/1.1 200 OK\r\n" + row.guestHeader + "\r\nContent-Length: 2\r\n\r\nhi");
        const std::string reply = send({row.request});
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << reply;
        EXPECT_EQ(reply.find("X-Injected"), std::string::npos) << reply;
    }
}

// Connections that wait cost no thread each: the helper's threads stay as they were while hundreds
// of clients hold connections open, and a request still gets its answer meanwhile.
TEST_F(HostAPIServiceTest, IdleConnectionsCostNoThreads) {
    // Each entry of this folder is one thread of the process, the test's own included.
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    // Threads that start only with a first request are running after this one and so belong to the
    // count before.
    EXPECT_EQ(send({"GET /health HTTP/1.1\r\n\r\n"}), healthReply);
    const auto before = threads();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_service->socketPath().c_str(), sizeof address.sun_path - 1);
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Half of the 300 connections stop in the middle of a header and the other half send
        // nothing, so both kinds of waiting are held open at once.
        if (i % 2 == 0) {
            const std::string partial = "GET /health HTTP/1.1\r\n";
            ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), ssize_t(partial.size()));
        }
        idle.push_back(fd);
    }
    EXPECT_EQ(send({"GET /health HTTP/1.1\r\n\r\n"}), healthReply);
    // Leaves room for two threads that may start for other reasons, while one thread per
    // connection would add 300.
    EXPECT_LE(threads(), before + 2);
    for (const int fd : idle)
        ::close(fd);
}

TEST_F(HostAPIServiceTest, AnotherUsersConnectionIsClosedUnanswered) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "Needs root to connect as a second user.";
    // Open the way so that only the peer check stands between the other user and the server.
    ::chmod(m_home.path().c_str(), 0755);
    ::chmod((m_home.path() + "/PelkoVM").c_str(), 0755);
    ::chmod(HostAPIService::socketFolder().c_str(), 0777);
    ::chmod(m_service->socketPath().c_str(), 0777);
    // The child's only way to report: a failed expectation in a forked process would not reach the
    // parent's test run.
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Stays 'c' when changing the user or connecting fails, so that a connection stopped by
        // file modes is not mistaken for one the server closed.
        char answer = 'c';
        // The group is changed first, because after giving up root the process may no longer
        // change it.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, m_service->socketPath().c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                // The server may have closed already: no SIGPIPE for writing to it.
                const char request[] = "GET /health HTTP/1.1\r\n\r\n";
                (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
                char byte;
                // End of file and an error both mean that no answer came; a single byte of reply
                // is enough for 'y'.
                answer = ::read(fd, &byte, 1) <= 0 ? 'n' : 'y';
            }
        }
        (void)::write(result[1], &answer, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    char answer = '?';
    // Blocks until the child has written. The parent's copy of the write end is closed, so a child
    // that dies early gives end of file, and the check fails instead of hanging.
    ASSERT_EQ(::read(result[0], &answer, 1), 1);
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(answer, 'n') << "y: answered, c: could not connect";
    // The server has to keep serving its own user after turning the other one away.
    EXPECT_EQ(send({"GET /health HTTP/1.1\r\n\r\n"}), healthReply);
}

}  // namespace
}  // namespace pelko::helper
