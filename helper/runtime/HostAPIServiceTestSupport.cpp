// The scripted agent, the temporary data folder and the socket client of the automation tests.
#include "helper/runtime/HostAPIServiceTestSupport.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/testing/MainLoop.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelko::helper::testing {
namespace {

// A single send may take only part of the bytes, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL makes a peer that has already closed show up as an error, which ends the write
// quietly, instead of as a SIGPIPE that would kill the test process.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Returns only once the peer closes or half-closes its side. A read error ends it too, with the
// bytes received so far, so callers cannot tell the two apart.
std::string readToEnd(int fd) {
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

ScriptedAgentDevice::~ScriptedAgentDevice() {
    // The threads are taken out under the lock but joined without it: an agent thread locks the
    // same mutex to record its request, so joining with it held could deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
}

void ScriptedAgentDevice::connect(std::uint32_t,
                                  platform::Completion<platform::VirtioSocketConnection> completion) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("The test could not make a socket pair.");
    // Held until connect returns, and so while the completion runs. The completion must not call
    // back into this device, since the mutex is not recursive.
    std::lock_guard lock(m_mutex);
    if (m_script) {
        // The thread gets its own copy of the script, so a later setScript leaves this connection
        // alone. The script owns pair[1], while pair[0] goes to the caller's connection.
        m_threads.emplace_back([script = m_script, guest = pair[1]] { script(guest); });
        completion(platform::Result<platform::VirtioSocketConnection>::success(
            platform::VirtioSocketConnection(pair[0])));
        return;
    }
    // The reply is copied here, at connect time: setReply changes what later connections get, not
    // one already open.
    m_threads.emplace_back([this, guest = pair[1], reply = m_reply] {
        // The client half-closes once its request is written.
        std::string request = readToEnd(guest);
        {
            // Recorded before the reply is written, so a test that has seen the reply also finds
            // its request in requests().
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(request));
        }
        writeAll(guest, reply);
        ::close(guest);
    });
    completion(platform::Result<platform::VirtioSocketConnection>::success(
        platform::VirtioSocketConnection(pair[0])));
}

void ScriptedAgentDevice::setReply(std::string reply) {
    std::lock_guard lock(m_mutex);
    m_reply = std::move(reply);
}

void ScriptedAgentDevice::setScript(std::function<void(int agentFd)> script) {
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

std::vector<std::string> ScriptedAgentDevice::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string ScriptedAgentDevice::jsonReply(int status, const std::string& body) {
    // The length is counted in bytes of the body: the default {"ok":true} announces 11.
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

ScopedDataHome::ScopedDataHome() : m_hadPrevious(qEnvironmentVariableIsSet("XDG_DATA_HOME")) {
    // Read before the variable is overwritten. An unset variable and an empty one both read as
    // empty here, which is why m_hadPrevious is kept to choose between restoring and unsetting.
    m_previous = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", m_folder.path().toUtf8());
}

ScopedDataHome::~ScopedDataHome() {
    if (m_hadPrevious)
        qputenv("XDG_DATA_HOME", m_previous);
    else
        qunsetenv("XDG_DATA_HOME");
}

std::string exchange(const std::string& socketPath, const std::vector<std::string>& pieces, bool closeAfter) {
    auto received = std::make_shared<std::string>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The client blocks in its reads, so it runs on a thread of its own while the calling thread
    // turns the main loop.
    std::thread client([socketPath, pieces, closeAfter, received, done] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and the copy stops one byte short of its end, so the path stays
        // null-terminated.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            *received = "connect failed";
        } else {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                // Separate reads on the server's side, as far as the kernel lets the test ask.
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                writeAll(fd, pieces[i]);
            }
            if (closeAfter)
                ::shutdown(fd, SHUT_WR);
            *received = readToEnd(fd);
        }
        ::close(fd);
        *done = true;
    });
    // Only the atomic flag is read while the client runs. The received string is plain memory and
    // is read after the join.
    pelko::testing::runMainLoopUntil([&] { return done->load(); }, std::chrono::seconds(30));
    client.join();
    return *received;
}

void ListeningHostAPIServiceTest::SetUp() {
    // The data folder already points at the temporary one here, because m_home is constructed with
    // the fixture, before SetUp.
    m_agent = std::make_shared<ScriptedAgentDevice>();
    m_client = std::make_shared<PelkoClient>([agent = m_agent] { return PelkoClient::SocketDevices{agent}; },
                                             platform::DispatchQueue::makeSerial("test.vm"));
    m_service = std::make_unique<HostAPIService>(m_vmName);
    m_service->start(m_client, nullptr);
    ASSERT_TRUE(m_service->isListening());
}

void ListeningHostAPIServiceTest::TearDown() {
    // The reverse of SetUp. The agent goes last because its destructor joins threads that may
    // still be reading until the other end of their connection closes.
    m_service.reset();
    m_client.reset();
    m_agent.reset();
}

std::string ListeningHostAPIServiceTest::agentBody() const {
    const auto requests = m_agent->requests();
    // With any count but one, the count itself is returned, so a failed comparison shows it: two
    // requests give "requests: 2".
    if (requests.size() != 1)
        return "requests: " + std::to_string(requests.size());
    // The body starts after the four characters of the blank line; a request without one is
    // returned whole.
    const auto end = requests[0].find("\r\n\r\n");
    return end == std::string::npos ? requests[0] : requests[0].substr(end + 4);
}

}  // namespace pelko::helper::testing
