// The clipboard's bytes going through the automation socket as they arrive, against an agent that
// the test drives step by step: the guest gets a body before the client has sent all of it, the
// client gets a reply before the guest has sent all of it, and either side hanging up midway
// leaves the other with a clear end and the socket serving.
#include "helper/runtime/HostAPIRequestReader.h"
#include "helper/runtime/HostAPIServiceTestSupport.h"
#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelko::helper {
namespace {

using platform::UniqueFd;
using testing::healthReply;
using testing::ScriptedAgentDevice;

// A safety net only: every wait below ends as soon as what it waits for has happened.
constexpr auto patience = std::chrono::seconds(60);

// An empty UniqueFd stands for failure, and callers check it with ASSERT_TRUE. A failed socket
// call needs no check of its own, as connect then fails on the bad descriptor and ends in the same
// return.
UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

// A stream socket may take only part of the bytes, so the loop goes on from what was taken. It
// blocks while the other side does not read, and gives false once nothing more can be sent.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a side that has hung up would raise SIGPIPE and end the
        // whole test process. Here it comes back as an error, which the tests with a hang-up need.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(std::size_t(sent));
    }
    return true;
}

// Reads until `enough` holds for what arrived or the stream ends; the bytes read.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& enough) {
    std::string bytes;
    char buffer[65536];
    // The condition sees everything read so far and is asked before each read, so the result can
    // run past the point asked for. Callers that want the rest append a later read to it.
    while (!enough(bytes)) {
        pollfd entry{fd, POLLIN, 0};
        // The limit applies to each wait for more bytes, not to the whole read. Running out of
        // time gives the bytes so far, just as an end of the stream does.
        if (::poll(&entry, 1, int(std::chrono::milliseconds(patience).count())) <= 0)
            break;
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero is the other side's orderly end. An error such as a reset also ends the read, and
        // what arrived before it is kept.
        if (count <= 0)
            break;
        bytes.append(buffer, std::size_t(count));
    }
    return bytes;
}

// The condition never holds, so this returns at the end of the stream, on an error or when a wait
// runs out. An agent script that calls it before replying therefore needs the helper to end its
// sending side after the request.
std::string readToEnd(int fd) {
    return readUntil(fd, [](const std::string&) { return false; });
}

// A head that is not complete yet gives an empty body, so conditions on the body's size stay false
// while the head is still arriving.
std::string bodyOf(const std::string& message) {
    const auto end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// The product alone repeats every 256 bytes, and the division shifts it by one every 4099 bytes to
// break that repeat. Byte 3 is 393 & 0xff = 137, while byte 4099, which would also be 137, becomes
// 138. Moved chunks are thus easier to notice.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4099) & 0xff);
    return bytes;
}

// Gives the head only. The announced length is independent of what a test then sends, which lets
// the tests send the body late, in pieces or not in full.
std::string clipboardPost(std::size_t length) {
    return "POST /api/v1/clipboard HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
           "X-Clipboard-Type: public.data\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

const std::string clipboardGet = "GET /api/v1/clipboard HTTP/1.1\r\n\r\n";

// The helper's own reply has a Connection field between the length and the type, so a test can
// tell a rewritten head from one copied through.
std::string clipboardReplyHead(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\nX-Clipboard-Type: public.png\r\n\r\n";
}

// One thing the agent's thread or the test's waits for the other to reach.
class Signal {
public:
    // The flag stays set, so a raise that comes before the other thread starts to wait is not
    // lost.
    void raise() {
        std::lock_guard lock(m_mutex);
        m_raised = true;
        m_changed.notify_all();
    }
    // Gives false only if the flag is still unset when the patience runs out. The condition also
    // covers wakeups without a raise.
    bool wait() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [this] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};

// Each test plays the client, and most also script the agent's side of the connection, where the
// script closes the descriptor it is given. Locals that a script fills are read only after a
// signal or a reply shows that it has written them.
class HostAPIStreamingTest : public testing::ListeningHostAPIServiceTest {
protected:
    HostAPIStreamingTest() : ListeningHostAPIServiceTest("Streaming VM") {}

    UniqueFd client() { return connectTo(m_service->socketPath()); }
    // The socket still answers others, and nothing is left waiting on the guest.
    void expectStillServing() {
        // The reply is compared whole after reading to the end, so the service must also close the
        // connection. A failed ASSERT here leaves only this method, not the test that called it.
        const UniqueFd probe = client();
        ASSERT_TRUE(probe);
        ASSERT_TRUE(sendAll(probe.get(), "GET /health HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(readToEnd(probe.get()), healthReply);
    }
};

// The client holds back the rest until the agent has the first 100000 body bytes. A helper that
// collected the whole body first would leave both sides waiting, and the signal would run out of
// time.
TEST_F(HostAPIStreamingTest, TheGuestGetsABodyBeforeTheClientHasSentAllOfIt) {
    const std::string body = patterned(3 * 1024 * 1024 + 5);
    const std::size_t firstPart = 100000;
    Signal agentHasFirstPart;
    std::string agentReceived;
    m_agent->setScript([&](int agent) {
        agentReceived =
            readUntil(agent, [&](const std::string& bytes) { return bodyOf(bytes).size() >= firstPart; });
        // This must come before the read to the end, which cannot finish until the client has been
        // let go on.
        agentHasFirstPart.raise();
        agentReceived += readToEnd(agent);
        sendAll(agent, ScriptedAgentDevice::jsonReply(200, R"({"ok":true})"));
        ::close(agent);
    });
    const UniqueFd fd = client();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), clipboardPost(body.size()) + body.substr(0, firstPart)));
    // An EXPECT, so that after a failure the rest is still sent and the script, which writes to
    // this test's locals, can run to its end.
    EXPECT_TRUE(agentHasFirstPart.wait()) << "the body waited for the rest of itself";
    ASSERT_TRUE(sendAll(fd.get(), std::string_view(body).substr(firstPart)));
    const std::string reply = readToEnd(fd.get());
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK") << reply.substr(0, 200);
    EXPECT_EQ(bodyOf(reply), R"({"ok":true})");
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(bodyOf(agentReceived) == body) << bodyOf(agentReceived).size() << " bytes";
    const std::string head = agentReceived.substr(0, agentReceived.find("\r\n\r\n"));
    EXPECT_NE(head.find("POST /api/v1/clipboard HTTP/1.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos) << head;
    EXPECT_NE(head.find("X-Clipboard-Type: public.data"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/octet-stream"), std::string::npos) << head;
}

TEST_F(HostAPIStreamingTest, TheClientGetsAReplyBeforeTheGuestHasSentAllOfIt) {
    const std::string body = patterned(3 * 1024 * 1024 + 7);
    const std::size_t firstPart = 200000;
    Signal clientHasFirstPart;
    m_agent->setScript([&](int agent) {
        readToEnd(agent);
        // The head announces the full length, but only 200000 bytes follow until the client has
        // reported them.
        sendAll(agent, clipboardReplyHead(body.size()) + body.substr(0, firstPart));
        clientHasFirstPart.wait();
        sendAll(agent, std::string_view(body).substr(firstPart));
        ::close(agent);
    });
    const UniqueFd fd = client();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), clipboardGet));
    std::string reply =
        readUntil(fd.get(), [&](const std::string& bytes) { return bodyOf(bytes).size() >= firstPart; });
    // The result is noted before the signal and the signal is raised in either case, so a failure
    // does not leave the agent's thread waiting.
    const bool early = bodyOf(reply).size() >= firstPart;
    clientHasFirstPart.raise();
    EXPECT_TRUE(early) << "the reply waited for the rest of itself";
    reply += readToEnd(fd.get());
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
    // The exact text also fixes the order of the fields: the guest's type is kept and comes after
    // the helper's Connection field.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nConnection: close\r\nX-Clipboard-Type: public.png\r\n\r\n");
    EXPECT_TRUE(bodyOf(reply) == body) << bodyOf(reply).size() << " bytes";
}

// The guest's time bounds the guest's own steps: a client that takes longer than that to send its
// body, a piece at a time, still has it stored.
TEST_F(HostAPIStreamingTest, AClientSlowerThanTheGuestsTimeStillGetsItsBodyStored) {
    m_client->setRequestDeadline(std::chrono::seconds(2));
    const std::string body = patterned(6 * 1000);
    const UniqueFd fd = client();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), clipboardPost(body.size())));
    // Six pieces, each after half a second, take at least 3 seconds against a limit of 2, while
    // each single pause stays well below it.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
        // What the test is about: the pieces together take longer than the guest's time.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(sendAll(fd.get(), std::string_view(body).substr(at, 1000)));
    }
    const std::string reply = readToEnd(fd.get());
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK") << reply;
    EXPECT_TRUE(agentBody() == body) << agentBody().size() << " bytes";
}

// A clipboard the guest answers without content, or with what the helper must not pass on, is
// answered as a whole reply would be.
TEST_F(HostAPIStreamingTest, GuestRepliesWithoutContentAreAnsweredWhole) {
    // Replies with a status line keep their status, even when they give no length. "hello" has
    // none to pass on, so the client gets a 500.
    const struct {
        const char* name;
        std::string guestReply;
        std::string expectedStatusLine;
    } rows[] = {
        {"empty", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 204 No Content"},
        {"no length", "HTTP/1.1 200 OK\r\nX-Clipboard-Type: a\r\n\r\nabc", "HTTP/1.1 200 OK"},
        {"failure", ScriptedAgentDevice::jsonReply(500, R"({"error":"x"})"),
         "HTTP/1.1 500 Internal Server Error"},
        {"not http", "hello", "HTTP/1.1 500 Internal Server Error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_agent->setScript([reply = row.guestReply](int agent) {
            readToEnd(agent);
            sendAll(agent, reply);
            ::close(agent);
        });
        const UniqueFd fd = client();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(sendAll(fd.get(), clipboardGet));
        const std::string reply = readToEnd(fd.get());
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), row.expectedStatusLine) << reply;
    }
}

TEST_F(HostAPIStreamingTest, AClientThatHangsUpMidBodyLeavesTheGuestWithAShortBody) {
    const std::size_t announced = 8 * 1024 * 1024;
    const std::string sent = patterned(300000);
    Signal agentHasAllSent;
    Signal agentDone;
    std::string agentReceived;
    m_agent->setScript([&](int agent) {
        // The agent first waits for all 300000 bytes, which shows they were passed on from an
        // unfinished body. Its read to the end then returns once the helper closes the guest's
        // connection.
        agentReceived =
            readUntil(agent, [&](const std::string& bytes) { return bodyOf(bytes).size() >= sent.size(); });
        agentHasAllSent.raise();
        agentReceived += readToEnd(agent);
        ::close(agent);
        agentDone.raise();
    });
    {
        // The client hangs up when this scope ends and the descriptor is closed. The wait stands
        // inside the scope so that the agent already has every byte by then.
        const UniqueFd fd = client();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(sendAll(fd.get(), clipboardPost(announced) + sent));
        ASSERT_TRUE(agentHasAllSent.wait());
    }
    ASSERT_TRUE(agentDone.wait());
    // A guest that sees its connection end before the announced length stores nothing.
    EXPECT_LT(bodyOf(agentReceived).size(), announced);
    // What the guest got is the start of what was sent, so the helper did not fill the body up to
    // the announced 8 MiB.
    EXPECT_TRUE(sent.starts_with(bodyOf(agentReceived)));
    expectStillServing();
}

TEST_F(HostAPIStreamingTest, AClientThatEndsItsBodyEarlyIsToldSo) {
    m_agent->setScript([](int agent) {
        readToEnd(agent);
        ::close(agent);
    });
    const UniqueFd fd = client();
    ASSERT_TRUE(fd);
    // 2 MiB of the announced 5 are sent, then only the sending side is shut down, so the client
    // can still read the answer. The agent closes without replying, so the 400 comes from the
    // helper.
    ASSERT_TRUE(sendAll(fd.get(), clipboardPost(5 * 1024 * 1024) + patterned(2 * 1024 * 1024)));
    ::shutdown(fd.get(), SHUT_WR);
    const std::string reply = readToEnd(fd.get());
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_EQ(bodyOf(reply), R"({"error":"Request body cut short"})");
}

TEST_F(HostAPIStreamingTest, AGuestThatHangsUpMidBodyGetsTheClientAnAnswer) {
    m_agent->setScript([](int agent) {
        readUntil(agent, [](const std::string& bytes) { return bodyOf(bytes).size() >= 1000; });
        ::close(agent);
    });
    // The agent leaves after about 1000 body bytes. With 6 MiB to pass on, much is still unsent at
    // that point, so the helper's writes to the guest run into the closed connection.
    const std::string body = patterned(6 * 1024 * 1024);
    const UniqueFd fd = client();
    ASSERT_TRUE(fd);
    // The client's whole body is taken, so the answer is not lost to a reset.
    ASSERT_TRUE(sendAll(fd.get(), clipboardPost(body.size()) + body));
    const std::string reply = readToEnd(fd.get());
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << reply;
    EXPECT_NE(bodyOf(reply).find("Write failed"), std::string::npos) << reply;
    expectStillServing();
}

// Once the head is with the client the status can no longer change. Fewer bytes than the announced
// length are then the client's only sign of the failure: 1000 here instead of 1048576.
TEST_F(HostAPIStreamingTest, AGuestThatHangsUpMidReplyLeavesTheClientABodyShortOfItsLength) {
    const std::string sent = patterned(1000);
    m_agent->setScript([&](int agent) {
        readToEnd(agent);
        sendAll(agent, clipboardReplyHead(1024 * 1024) + sent);
        ::close(agent);
    });
    const UniqueFd fd = client();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), clipboardGet));
    const std::string reply = readToEnd(fd.get());
    EXPECT_NE(reply.find("Content-Length: 1048576\r\n"), std::string::npos) << reply.substr(0, 200);
    EXPECT_TRUE(bodyOf(reply) == sent) << bodyOf(reply).size() << " bytes";
    expectStillServing();
}

TEST_F(HostAPIStreamingTest, AClientThatHangsUpMidReplyReleasesTheGuest) {
    Signal agentDone;
    bool agentWriteFailed = false;
    m_agent->setScript([&](int agent) {
        readToEnd(agent);
        // 32 MiB is meant to be far more than the sockets in between hold, so the agent is still
        // sending when the client leaves.
        const std::string body = patterned(32 * 1024 * 1024);
        // A failed send is the proof that the helper let the guest go: it closed that connection
        // instead of reading the rest of the reply for nobody.
        agentWriteFailed = !sendAll(agent, clipboardReplyHead(body.size()) + body);
        ::close(agent);
        agentDone.raise();
    });
    {
        const UniqueFd fd = client();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(sendAll(fd.get(), clipboardGet));
        // Reading 100000 bytes first makes sure the reply is under way before the end of the scope
        // hangs up.
        readUntil(fd.get(), [](const std::string& bytes) { return bodyOf(bytes).size() >= 100000; });
    }
    ASSERT_TRUE(agentDone.wait());
    EXPECT_TRUE(agentWriteFailed);
    expectStillServing();
}

// The bound on a body holds for the bytes passed through as for those collected: a body of the
// bound is passed on, one byte more is refused before the guest hears of it.
TEST_F(HostAPIStreamingTest, ABodyAtTheBoundIsPassedOnAndOneByteMoreIsRefused) {
    const auto bound = std::size_t(HostAPIRequestReader::maxBodyBytes);
    const struct {
        std::size_t length;
        bool reachesTheGuest;
    } rows[] = {{bound, true}, {bound + 1, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        Signal agentHasHead;
        std::string agentHead;
        m_agent->setScript([&](int agent) {
            agentHead = readUntil(
                agent, [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
            agentHasHead.raise();
            readToEnd(agent);
            ::close(agent);
        });
        const UniqueFd fd = client();
        ASSERT_TRUE(fd);
        // Both rows send just three bytes of body, so the refusal has to come from the announced
        // length and not from counting what arrives.
        ASSERT_TRUE(sendAll(fd.get(), clipboardPost(row.length) + "abc"));
        if (row.reachesTheGuest) {
            // The head is all this row needs. The client then hangs up at the end of the round,
            // which lets the agent's read to the end return.
            ASSERT_TRUE(agentHasHead.wait());
            EXPECT_NE(agentHead.find("Content-Length: " + std::to_string(row.length)), std::string::npos)
                << agentHead;
        } else {
            const std::string reply = readToEnd(fd.get());
            EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 413 Content Too Large") << reply;
        }
    }
    expectStillServing();
}

}  // namespace
}  // namespace pelko::helper
