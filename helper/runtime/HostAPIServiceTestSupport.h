#pragma once
// The automation socket's tests: a guest agent scripted by the test behind a real socket pair
// (recording each request as the agent receives it), a data folder of the test's own, and a client
// that talks to the socket the way curl does.

#include "platform/virt/VirtioSocketDevice.h"

#include <QTemporaryDir>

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
    // The requests as the agent received them, oldest first.
    std::vector<std::string> requests() const;

    // A reply of the agent with this status and JSON body.
    static std::string jsonReply(int status, const std::string& body);

private:
    mutable std::mutex m_mutex;
    std::string m_reply = jsonReply(200, R"({"ok":true})");
    std::vector<std::string> m_requests;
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

}  // namespace pelko::helper::testing
