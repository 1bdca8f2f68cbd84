// The agent serves on a thread of its own while the test writes the request and reads the reply.
#include "peers/guest/AgentInProcessTestSupport.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace pelko::guest::testing {

namespace {

GuestOptions optionsFor(const std::filesystem::path& root) {
    GuestOptions options;
    options.runtime = root.parent_path();
    return options;
}

}  // namespace

// SIGXFSZ is ignored before the limit drops, because its default action ends the process. The
// previous handler is kept for the destructor.
FileSizeLimit::FileSizeLimit(rlim_t bytes) : m_signalBefore(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &m_before);
    // Only the soft limit moves. An ordinary process cannot raise a lowered hard limit again, so
    // the destructor could not restore it. The minimum keeps the soft limit within the hard one:
    // 10000 bytes under a hard limit of 4096 gives 4096.
    const rlimit bounded{std::min(bytes, m_before.rlim_max), m_before.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &bounded);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_before);
    // The old handling returns only after the old limit, so no write meets the lowered limit with
    // a signal that kills.
    std::signal(SIGXFSZ, m_signalBefore);
}

AgentInProcess::AgentInProcess(const std::filesystem::path& root, const std::vector<GuestShare>& shares,
                               platform::GuestDiskWidenedNotes* widened)
    : m_files(root, "user", widened), m_guest(optionsFor(root), m_files, m_events), m_api(m_guest) {
    m_files.setShares(shares);
}

AgentAnswer AgentInProcess::exchange(const std::function<void(int)>& send,
                                     const std::function<void(std::string_view)>& sink) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {0, "no socket pair"};
    platform::UniqueFd host(ends[0]);
    platform::UniqueFd agent(ends[1]);
    // The agent's end stays open until this function returns, so the shutdown after serving gives
    // the read loop its end of stream.
    std::thread server([&] {
        m_api.serve(agent.get());
        ::shutdown(agent.get(), SHUT_WR);
    });
    send(host.get());
    // The head is kept whole; the body only without a sink.
    std::string kept;
    std::size_t bodyAt = std::string::npos;
    char buffer[65536];
    for (ssize_t got; (got = ::read(host.get(), buffer, sizeof buffer)) > 0;) {
        std::string_view piece(buffer, std::size_t(got));
        // The blank line may be split between two reads, so the search covers everything kept so
        // far, not just the new piece.
        if (bodyAt == std::string::npos) {
            kept.append(piece);
            const auto end = kept.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            // For "HTTP/1.1 200 OK\r\n\r\n" the end is found at 15 and the body starts at 19.
            bodyAt = end + 4;
            if (!sink)
                continue;
            // Body bytes that came with the head go out before the resize cuts them off, since the
            // view points into the kept text.
            sink(std::string_view(kept).substr(bodyAt));
            kept.resize(bodyAt);
            continue;
        }
        if (sink)
            sink(piece);
        else
            kept.append(piece);
    }
    server.join();
    AgentAnswer answer;
    if (kept.starts_with("HTTP/1.1 "))
        answer.status = std::stoi(kept.substr(9, 3));
    // After a sink the kept text ends exactly here, which makes the body empty.
    if (bodyAt != std::string::npos)
        answer.body = kept.substr(bodyAt);
    return answer;
}

AgentAnswer AgentInProcess::post(const std::string& target, const nlohmann::json& body) {
    // Dumped once, so that the length counts the very bytes sent.
    const std::string text = body.dump();
    return exchange([&](int fd) {
        platform::DescriptorIO::writeAll(fd, "POST " + target + " HTTP/1.1\r\nContent-Length: " +
                                                 std::to_string(text.size()) + "\r\n\r\n" + text);
    });
}

}  // namespace pelko::guest::testing
