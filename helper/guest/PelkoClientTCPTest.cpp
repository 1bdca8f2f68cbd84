// The TCP road, against a small HTTP server on the loopback address that records each request
// and answers a fixed reply: the operations that have the road, how its replies differ from the
// vsock road's, and that the other operations never take it.
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PelkoClientTestSupport.h"
#include "helper/guest/SocketChannelTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace pelko::helper {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

// Serves one connection at a time on a thread of its own. The test thread gets the port from
// port() and the recorded bytes from requests(). A request is stored before its reply is written,
// so a test whose operation has ended on that reply will find the request already in the list.
class HTTPTestServer {
public:
    explicit HTTPTestServer(std::string reply) : m_reply(std::move(reply)) {
        m_listener = TestFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        // The port stays zero from the value initialisation, so the kernel picks a free one and
        // test programs running side by side do not compete for a fixed number.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An in-out argument: getsockname reads it as the room available and then writes back the
        // size used. It must hold the size of the address before that call.
        socklen_t length = sizeof address;
        ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener.get(), 8);
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // Read back after bind, because the number is not known before. It arrives in network byte
        // order and is turned round once here, so port() gives the number a client can use as it
        // is.
        m_port = ntohs(address.sin_port);
        // Started last, when the socket listens and the port is known, since serve() uses the
        // listener at once. A client that connects before the first poll simply waits in the
        // backlog.
        m_thread = std::thread([this] { serve(); });
    }
    // The flag has to be set before the join, or serve() would loop for ever. The join has to come
    // before the members go, because the thread uses them and destroying a joinable std::thread
    // ends the program.
    ~HTTPTestServer() {
        m_stopping = true;
        m_thread.join();
    }
    int port() const { return m_port; }
    // Returns a copy made under the lock, so the caller can look through it while serve() goes on
    // appending.
    std::vector<std::string> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve() {
        while (!m_stopping) {
            // Waits at most 20 ms for a client, then goes round to look at m_stopping again. A
            // blocking accept would leave the destructor's join waiting for a connection that
            // never comes.
            pollfd entry{m_listener.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            TestFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string request;
            char chunk[65536];
            std::size_t headEnd;
            // Reads until the blank line that ends the head has come, which may take several
            // reads. When the client closes first, headEnd stays npos, the body loop below is
            // skipped, and what did arrive is still recorded.
            while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t count = platform::DescriptorIO::readSome(connection.get(), chunk, sizeof chunk);
                if (count <= 0)
                    break;
                request.append(chunk, static_cast<std::size_t>(count));
            }
            std::size_t length = 0;
            const auto header = request.find("\r\ncontent-length: ");
            // Both spellings are looked up, since HTTP header names may come in either case and
            // find compares exactly. Without either one the length stays 0 and the request ends
            // with its head.
            const auto Header = request.find("\r\nContent-Length: ");
            // 18 is the size of the searched text: two for the line break, 14 for the name, two
            // for the colon and space. stoul then stops at the carriage return after the digits.
            if (const auto at = header != std::string::npos ? header : Header; at != std::string::npos)
                length = std::stoul(request.substr(at + 18));
            // Part of the body may have come with the head, so the total size is compared: for the
            // body "abc" the loop runs until headEnd + 4 + 3 bytes are there, the 4 being the
            // blank line's own characters.
            while (headEnd != std::string::npos && request.size() < headEnd + 4 + length) {
                const ssize_t count = platform::DescriptorIO::readSome(connection.get(), chunk, sizeof chunk);
                if (count <= 0)
                    break;
                request.append(chunk, static_cast<std::size_t>(count));
            }
            {
                // The lock covers the append and not the reply below, so requests() never waits
                // for a slow write to the client.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            platform::DescriptorIO::writeAll(connection.get(), m_reply);
        }
    }

    // Set before the thread starts and not changed after, so serve() reads it without the lock.
    // The request list does change while the test runs, and has the mutex for it.
    std::string m_reply;
    TestFd m_listener;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    // Declared last so that the other members exist before it and outlive it.
    std::thread m_thread;
};

// Builds a whole reply whose Content-Length follows from the body: "png" gives 3. Extra headers
// are pasted in as they stand, so each must bring its own line end. Replies that need no length,
// or a wrong one, are written out by hand instead.
std::string reply(int status, const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Reason\r\n" + headers +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Row {
    std::string name;
    ClientCall call;
    std::string reply;
    // The request line, and headers the request must carry (among those Qt adds).
    std::string requestLine;
    // A subset, not the full set: a header that is absent here is not checked, so Qt may add its
    // own without breaking a row.
    std::map<std::string, std::string> headers;
    std::string body;
    Outcome expected;
};

std::vector<Row> rows() {
    // Some rows differ on purpose from the vsock table: an empty clipboard body is data here and a
    // type header matches in any case. For the fetched file, the second filename wins over the
    // empty first one, and X-Permissions is octal, so 600 shows as 384 (6 × 64).
    return {
        {"ClipboardEmptyBodyIsData",
         call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         reply(200, ""),
         "GET /api/v1/clipboard HTTP/1.1",
         {},
         "",
         "ok: public.utf8-plain-text "},
        {"ClipboardTypeIgnoresCase",
         call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         reply(200, "png", "x-clipboard-type: public.png\r\n"),
         "GET /api/v1/clipboard HTTP/1.1",
         {},
         "",
         "ok: public.png png"},
        {"ClipboardNoContent",
         call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
         "GET /api/v1/clipboard HTTP/1.1",
         {},
         "",
         "error: No content available"},
        {"SetClipboard",
         call<void>([](auto& c, auto d) { c.setClipboard("abc", "public.png", d); }),
         reply(200, ""),
         "POST /api/v1/clipboard HTTP/1.1",
         {{"Content-Type", "application/octet-stream"},
          {"X-Clipboard-Type", "public.png"},
          {"Authorization", "Bearer tok"}},
         "abc",
         "ok"},
        {"SetClipboardRefusedSaysWhy",
         call<void>([](auto& c, auto d) { c.setClipboard("abc", "public.png", d); }),
         reply(500, R"({"error":"The clipboard could not be held on its way: No space left on device."})"),
         "POST /api/v1/clipboard HTTP/1.1",
         {{"X-Clipboard-Type", "public.png"}},
         "abc",
         "error: The clipboard could not be held on its way: No space left on device."},
        {"FetchFileNamedByTheReply",
         call<kit::FetchedFile>([](auto& c, auto d) { c.fetchFile("/a/b c.txt", d); }),
         reply(200, "",
               "Content-Disposition: attachment; filename=\"\"; filename=\"real.txt\"\r\nX-Permissions: "
               "600\r\n"),
         "GET /api/v1/files//a/b%20c.txt HTTP/1.1",
         {},
         "",
         "ok: real.txt 384 "},
        {"ListFilesEmptyBody",
         call<Texts>([](auto& c, auto d) { c.listFiles(d); }),
         reply(200, ""),
         "GET /api/v1/files HTTP/1.1",
         {},
         "",
         "error: Failed to decode response"},
        {"ListFilesNoContentRule",
         call<Texts>([](auto& c, auto d) { c.listFiles(d); }),
         "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
         "GET /api/v1/files HTTP/1.1",
         {},
         "",
         "error: Invalid response from guest (status 204)"},
        {"PendingURLs",
         call<Texts>([](auto& c, auto d) { c.fetchPendingURLs(d); }),
         reply(200, R"({"urls":["https://x.example"]})"),
         "GET /api/v1/urls HTTP/1.1",
         {},
         "",
         R"(ok: ["https://x.example"])"},
        {"ClearFileQueue",
         call<void>([](auto& c, auto d) { c.clearFileQueue(d); }),
         reply(200, ""),
         "DELETE /api/v1/files HTTP/1.1",
         {},
         "",
         "ok"},
        {"OpenPath",
         call<void>([](auto& c, auto d) { c.openPath("/Volumes", d); }),
         reply(500, ""),
         "POST /api/v1/open HTTP/1.1",
         {{"Content-Type", "application/json"}},
         R"({"path":"\/Volumes"})",
         "error: Invalid response from guest (status 500)"},
    };
}

class PelkoClientTCPTest : public ::testing::TestWithParam<Row> {};

// Runs one row: the server answers the row's reply, the operation's outcome is compared, and then
// the recorded request is taken apart and checked.
TEST_P(PelkoClientTCPTest, TakesTheTCPRoad) {
    const Row& row = GetParam();
    HTTPTestServer server(row.reply);
    PelkoClient client("127.0.0.1", server.port(), "tok");
    EXPECT_FALSE(client.hasVirtualMachine());
    EXPECT_EQ(run(client, row.call), row.expected);
    // Exactly one request also means no silent retry. It is an ASSERT because front() on an empty
    // list below would be undefined.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = parseRequest(server.requests().front());
    EXPECT_EQ(request.requestLine, row.requestLine);
    EXPECT_EQ(request.headers.at("Authorization"), "Bearer tok");
    for (const auto& [name, value] : row.headers)
        EXPECT_EQ(request.headers.at(name), value) << name;
    EXPECT_EQ(request.body, row.body);
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Operations, PelkoClientTCPTest, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

TEST(PelkoClientTCPRoadTest, OperationsWithoutATCPRoadAreNotConnected) {
    // The reply would be good enough for a request to succeed, so an operation that did go over
    // TCP would show up both in its outcome and in the server's list.
    HTTPTestServer server(reply(200, "{}"));
    PelkoClient client("127.0.0.1", server.port());
    EXPECT_EQ(client.tcpHost(), "127.0.0.1");
    EXPECT_EQ(run(client, call<kit::AppListResponse>([](auto& c, auto d) { c.listApps(d); })),
              "error: Not connected to guest");
    EXPECT_EQ(run(client, call<void>([](auto& c, auto d) {
                      c.sendKeyboardInput("x", std::nullopt, std::nullopt, std::nullopt, false, d);
                  })),
              "error: Not connected to guest");
    // Optional, so that has_value() tells when the completion has run; the main loop is turned
    // until then.
    std::optional<platform::Result<platform::VirtioSocketConnection>> raw;
    client.connectRaw(5003, [&](auto result) { raw.emplace(std::move(result)); });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return raw.has_value(); }));
    EXPECT_EQ(raw->errorMessage(), "Not connected to guest");
    // Checked last, so it covers the three attempts above together.
    EXPECT_TRUE(server.requests().empty());
}

TEST(PelkoClientTCPRoadTest, TheUploadSendsTheWholeFileAndReportsHalfwayAndDone) {
    HTTPTestServer server(reply(200, R"({"path":"/Users/u/Downloads/f.txt"})"));
    PelkoClient client("127.0.0.1", server.port(), "tok");
    QTemporaryDir folder;
    const std::string path = folder.filePath("f.txt").toStdString();
    // The stream is a temporary that closes at the end of this statement, so the contents are on
    // disk before the upload opens the file.
    std::ofstream(path) << "contents";
    std::mutex mutex;
    std::vector<double> progress;
    // The batch name, the last-of-batch flag and the mode come back below as headers. The mode is
    // sent in octal digits: 0644 becomes "644", not its decimal value 420.
    EXPECT_EQ(run(client, call<std::string>([&](auto& c, auto d) {
                      c.sendFile(
                          path, std::nullopt, "b", true, 0644,
                          [&](double fraction) {
                              std::lock_guard lock(mutex);
                              progress.push_back(fraction);
                          },
                          d);
                  })),
              "ok: /Users/u/Downloads/f.txt");
    // Compared as a list, so order and number count as well: a third report, or a repeated one,
    // would fail the test.
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
    const auto request = parseRequest(server.requests().at(0));
    EXPECT_EQ(request.requestLine, "POST /api/v1/files/receive HTTP/1.1");
    EXPECT_EQ(request.body, "contents");
    EXPECT_EQ(request.headers.at("X-Filename"), "f.txt");
    EXPECT_EQ(request.headers.at("X-Batch-ID"), "b");
    EXPECT_EQ(request.headers.at("X-Batch-Last"), "true");
    EXPECT_EQ(request.headers.at("X-Permissions"), "644");
    EXPECT_EQ(request.headers.at("Authorization"), "Bearer tok");
}

TEST(PelkoClientTCPRoadTest, TheHealthProbeWantsStatus200) {
    // The second reply carries "200" as its body under status 500, so a probe that looked for the
    // number anywhere in the reply would be caught.
    for (const auto& [answer, healthy] :
         std::vector<std::pair<std::string, bool>>{{reply(200, "{}"), true}, {reply(500, "200"), false}}) {
        HTTPTestServer server(answer);
        PelkoClient client("127.0.0.1", server.port());
        std::optional<bool> result;
        client.checkHealth([&](bool value) { result = value; });
        ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, healthy);
        EXPECT_EQ(parseRequest(server.requests().at(0)).requestLine, "GET /health HTTP/1.1");
    }
}

TEST(PelkoClientTCPRoadTest, ARefusedConnectionIsTheSessionsError) {
    int port;
    {
        // Lives just long enough to be given a port number. After the block nothing is meant to
        // listen there, so connecting is refused instead of timing out.
        HTTPTestServer closed(reply(200, ""));
        port = closed.port();
    }
    PelkoClient client("127.0.0.1", port);
    EXPECT_EQ(run(client, call<Texts>([](auto& c, auto d) { c.listFiles(d); })), "error: Connection refused");
    // The same refused connection reaches a health probe as plain false, because its completion
    // carries a bool and no error text.
    std::optional<bool> result;
    client.checkHealth([&](bool value) { result = value; });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
}

// A reply that ends before its announced length is a failure, not a shorter success.
TEST(PelkoClientTCPRoadTest, AReplyCutShortIsAFailure) {
    // Announces 100 bytes and sends 3 before the connection ends.
    HTTPTestServer server("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\nabc");
    PelkoClient client("127.0.0.1", server.port());
    const Outcome outcome =
        run(client, call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }));
    // The session may see the close itself ("Connection closed"), or pass the short body on.
    EXPECT_EQ(outcome.rfind("error: ", 0), 0u) << outcome;
}

TEST(PelkoClientTCPRoadTest, AHostThatMakesNoAddressIsRefused) {
    // The space and the slash keep this from being a host name. No server is started, as the error
    // expected is about the address itself.
    PelkoClient client("bad host/", 80);
    EXPECT_EQ(run(client, call<Texts>([](auto& c, auto d) { c.listFiles(d); })),
              "error: Connection failed: Invalid guest address");
}

}  // namespace
}  // namespace pelko::helper
