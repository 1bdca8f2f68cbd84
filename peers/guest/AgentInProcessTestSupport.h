#pragma once
// Test fixture: the guest agent's API in the test's own process (so that a test may run it as an
// ordinary user, with few descriptors or little memory), answering one request at a time over a
// socket pair as it answers the host.

#include "peers/guest/AgentAPI.h"
#include "peers/guest/EventHub.h"
#include "peers/guest/Guest.h"
#include "peers/guest/GuestFileSystem.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::guest::testing {

struct AgentAnswer {
    int status = 0;
    // The body, unless a sink took it.
    std::string body;
};

// While it lives, a file this process writes may take `bytes` at most, as on a disk with that
// much room left: a write past it fails (EFBIG) rather than ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_before{};
    void (*m_signalBefore)(int) = nullptr;
};

class AgentInProcess {
public:
    // The agent of a guest whose root is `root` and whose user is "user"; the folder that holds the
    // root is its runtime folder. `widened`: where its disk notes the shut entries opened for a
    // moment (none: no disk).
    explicit AgentInProcess(const std::filesystem::path& root, const std::vector<GuestShare>& shares = {},
                            platform::GuestDiskWidenedNotes* widened = nullptr);

    std::filesystem::path home() const { return m_files.hostHome(); }
    Guest& guest() { return m_guest; }
    AgentAPI& api() { return m_api; }

    // Serves one request on a connection of its own, into which `send` writes the request. The
    // reply's body goes to `sink` as it comes when one is given, in pieces, and is not kept.
    AgentAnswer exchange(const std::function<void(int connection)>& send,
                         const std::function<void(std::string_view)>& sink = {});
    // A request with a JSON body.
    AgentAnswer post(const std::string& target, const nlohmann::json& body);

private:
    GuestFileSystem m_files;
    EventHub m_events;
    Guest m_guest;
    AgentAPI m_api;
};

}  // namespace pelko::guest::testing
