// The control channel's client against a scripted peer: answers, data, refusals and every way an
// answer can be wrong or missing.
#include "platform/virt/GuestControl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QTemporaryDir>

#include <cstring>
#include <thread>

namespace pelko::platform {
namespace {

// Accepts one connection, reads the request line, writes the answer and, unless told to hold
// the connection until the client gives up, closes it.
class ScriptedGuest {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns: the connection waits in the backlog until the thread accepts it.
    ScriptedGuest(const std::filesystem::path& socket, std::string answer, bool hold)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        // The thread keeps its own copy of the answer but writes m_request through this, so the
        // object has to stay in place until the thread is joined.
        m_thread = std::thread([this, answer = std::move(answer), hold] {
            const int connection = ::accept(m_fd, nullptr, nullptr);
            char c;
            // Reads byte by byte to stop exactly at the newline, which is not kept in m_request.
            while (::read(connection, &c, 1) == 1 && c != '\n')
                m_request.push_back(c);
            ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            // Ends when the client closes its side and read returns 0. Closing earlier would show
            // the client an end of stream instead of silence.
            if (hold)
                while (::read(connection, &c, 1) > 0) {
                }
            ::close(connection);
        });
    }
    ~ScriptedGuest() {
        // Joined before the listening socket is closed, as the thread may still be using it. The
        // thread first waits in accept, so a guest nobody connects to would block here.
        m_thread.join();
        ::close(m_fd);
    }
    const std::string& request() const { return m_request; }

private:
    int m_fd;
    std::string m_request;
    std::thread m_thread;
};

TEST(GuestControlTest, ReadsEveryKindOfAnswer) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto socket = std::filesystem::path(folder.path().toStdString()) / "control.sock";
    using Kind = GuestControlError::Kind;
    struct Row {
        const char* name;
        std::string answer;
        bool hold;
        // Empty when the request should succeed; then only data is compared, otherwise only the
        // kind and the message.
        std::optional<Kind> failure;
        std::string message;
        std::string data;
    };
    // The broken answers stop at different stages. "short data" promises 10 bytes and sends 3
    // before closing, so the second read fails; "no answer line" is valid JSON but lacks the
    // newline, so the first one does.
    const std::vector<Row> rows = {
        {"ok", "{\"ok\":true}\n", false, std::nullopt, "", ""},
        {"ok with data", "{\"ok\":true,\"length\":5}\nhello", false, std::nullopt, "", "hello"},
        {"refusal", "{\"error\":\"The guest refused to stop.\"}\n", false, Kind::refused,
         "The guest refused to stop.", ""},
        {"not JSON", "PelkoTools\n", false, Kind::malformed, "The guest's answer is not a JSON object.", ""},
        {"neither ok nor error", "{\"ok\":false}\n", false, Kind::malformed,
         "The guest's answer is neither ok nor an error.", ""},
        {"bad length", "{\"ok\":true,\"length\":-1}\n", false, Kind::malformed,
         "The guest's answer has a bad length.", ""},
        {"short data", "{\"ok\":true,\"length\":10}\nhel", false, Kind::malformed,
         "The guest closed its control channel before answering in full.", ""},
        {"no answer line", "{\"ok\":true}", false, Kind::malformed,
         "The guest closed its control channel before answering in full.", ""},
        {"silence", "", true, Kind::timedOut, "The guest did not answer in time.", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The guest leaves its socket file behind, and bind fails on a name that exists. In the
        // first round there is nothing to remove.
        std::filesystem::remove(socket);
        // Declared outside the try block, so the client's connection is closed before the
        // destructor joins the thread; the held row depends on that order.
        const ScriptedGuest guest(socket, row.answer, row.hold);
        try {
            // The silent row has to sit out its whole timeout, so it gets 200 ms; the others get
            // 30 s, so that a slow machine does not fail them.
            const auto reply = sendGuestControlRequest(socket, {{"op", "screen"}},
                                                       std::chrono::milliseconds(row.hold ? 200 : 30000));
            // Reached only when nothing was thrown, so a row that expects a failure is caught
            // here.
            EXPECT_FALSE(row.failure);
            EXPECT_EQ(reply.data, row.data);
        } catch (const GuestControlError& error) {
            // An empty optional equals no kind, so an error in a row that should succeed fails
            // here too.
            EXPECT_EQ(error.kind(), row.failure);
            EXPECT_EQ(error.what(), row.message);
        }
    }
}

TEST(GuestControlTest, ANobodyAtTheSocketIsUnreachable) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto socket = std::filesystem::path(folder.path().toStdString()) / "control.sock";
    // No guest is started, so the socket file does not exist.
    EXPECT_FALSE(guestSocketAccepts(socket));
    try {
        // A missing file is not EAGAIN, so the connect loop gives up at once and the five seconds
        // are not used.
        sendGuestControlRequest(socket, {{"op", "screen"}}, std::chrono::seconds(5));
        ADD_FAILURE() << "A missing socket answered.";
    } catch (const GuestControlError& error) {
        EXPECT_EQ(error.kind(), GuestControlError::Kind::unreachable);
    }
}

}  // namespace
}  // namespace pelko::platform
