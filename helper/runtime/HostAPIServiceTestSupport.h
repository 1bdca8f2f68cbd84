#pragma once
// The automation socket's tests: a guest agent scripted by the test behind a real socket pair
// (recording each request as the agent receives it), a data folder of the test's own, and a client
// that talks to the socket the way curl does.

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HostAPIService.h"
#include "platform/virt/VirtioSocketDevice.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::helper::testing {

class ScriptedAgentDevice : public platform::VirtioSocketDevice {
public:
    // Waits for every connection's agent thread.
    ~ScriptedAgentDevice() override;

    void connect(std::uint32_t toPort,
                 platform::Completion<platform::VirtioSocketConnection> completion) override;

    // The raw reply every later request gets.
    void setReply(std::string reply);
    // What the agent does with each later connection instead (given its end, which the script
    // closes), for exchanges that must go step by step.
    void setScript(std::function<void(int agentFd)> script);
    // The requests as the agent received them, oldest first.
    std::vector<std::string> requests() const;

    // A reply of the agent with this status and JSON body.
    static std::string jsonReply(int status, const std::string& body);

private:
    mutable std::mutex m_mutex;
    std::string m_reply = jsonReply(200, R"({"ok":true})");
    std::vector<std::string> m_requests;
    std::function<void(int)> m_script;
    std::vector<std::thread> m_threads;
};

// Points the user's data folder (XDG_DATA_HOME) at a fresh temporary folder while it lives.
class ScopedDataHome {
public:
    ScopedDataHome();
    ~ScopedDataHome();
    ScopedDataHome(const ScopedDataHome&) = delete;
    ScopedDataHome& operator=(const ScopedDataHome&) = delete;
    std::string path() const { return m_folder.path().toStdString(); }

private:
    QTemporaryDir m_folder;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

// Connects to the socket, writes each piece (the write side stays open unless `closeAfter`), and
// returns every byte the server sent until it closed; "connect failed" when it cannot connect.
// Runs the main loop meanwhile, so the server can serve.
std::string exchange(const std::string& socketPath, const std::vector<std::string>& pieces,
                     bool closeAfter = false);

// What the service answers to GET /health.
inline const std::string healthReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
    R"({"status":"ok"})";

// An automation socket listening for a VM of the given name, in a data folder of the test's own,
// with a scripted agent behind the helper's own client.
class ListeningHostAPIServiceTest : public ::testing::Test {
protected:
    explicit ListeningHostAPIServiceTest(std::string vmName) : m_vmName(std::move(vmName)) {}
    void SetUp() override;
    void TearDown() override;
    // The body of the one request the agent received.
    std::string agentBody() const;

    std::string m_vmName;
    ScopedDataHome m_home;
    std::shared_ptr<ScriptedAgentDevice> m_agent;
    std::shared_ptr<PelkoClient> m_client;
    std::unique_ptr<HostAPIService> m_service;
};

}  // namespace pelko::helper::testing
