#pragma once
// The feed server: HTTP/1.1 on a loopback address, one thread per connection, keep-alive. It
// serves the plain files of one folder (the feed "ipsw.xml" and the restore images) with HEAD,
// GET and single "Range" requests, makes the faults of its plan, and keeps a log of requests.
// "POST /_faults" replaces the plan (and restarts the request count and the log); "GET /_log"
// returns the log. Neither is counted or logged.

#include "peers/feed/FaultPlan.h"
#include "platform/files/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace pelko::guest {
struct HTTPRequest;
}

namespace pelko::feed {

class FeedServer {
public:
    // Binds and listens at once; throws std::runtime_error when it can't.
    FeedServer(std::filesystem::path root, const std::string& host, std::uint16_t port, FaultPlan faults);

    std::uint16_t port() const { return m_port; }
    std::string baseURL() const;
    // Accepts connections until the process ends.
    [[noreturn]] void run();

private:
    struct Reply;
    void serve(platform::UniqueFd connection);
    // Answers one request; false when the connection is to end after it.
    bool answer(int fd, const guest::HTTPRequest& request);
    bool answerFile(int fd, const guest::HTTPRequest& request, std::uint64_t number);
    void log(std::uint64_t number, const guest::HTTPRequest& request, int status, std::uint64_t bodyBytes);

    std::filesystem::path m_root;
    std::string m_host;
    std::uint16_t m_port = 0;
    platform::UniqueFd m_listener;

    std::mutex m_mutex;
    FaultPlan m_plan;
    std::uint64_t m_requestCount = 0;
    std::vector<std::string> m_log;
};

}  // namespace pelko::feed
