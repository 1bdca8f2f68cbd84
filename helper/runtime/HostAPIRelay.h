#pragma once
// One automation request whose body passes on to the guest, or whose reply's body passes back to
// the client, as its bytes arrive: carried by the automation socket's loop, holding at most a
// bounded number of bytes between the two connections, and reading from the side that runs ahead
// only once the other side has taken what it was given.

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HostAPIResponse.h"
#include "platform/dispatch/EventLoop.h"
#include "platform/dispatch/Result.h"
#include "platform/files/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::helper {

class HostAPIRelay : public std::enable_shared_from_this<HostAPIRelay> {
public:
    using Clock = std::chrono::steady_clock;
    // Opens the guest's end of the request; completes once, on any thread.
    using Connect = std::function<void(platform::Completion<PelkoClient::StreamedRequest>)>;
    // The client's reply head and the number of body bytes it announces, when the guest's reply
    // body passes on as it is; nothing to have the whole reply collected and answered. Given the
    // guest's reply head without its blank line.
    using PassOn =
        std::function<std::optional<std::pair<std::string, std::size_t>>(std::string_view guestHead)>;
    // The client's reply to the guest's whole reply, or to the exchange's failure.
    using Answer = std::function<HostAPIResponse(platform::Result<std::string>)>;

    struct Road {
        Connect connect;
        // The request body's length: what the client sends after its head.
        std::size_t bodyLength = 0;
        // Empty: every reply is collected whole.
        PassOn passOn;
        Answer answer;
    };
    // The end of the relay: a reply for the server to write, or nothing when the relay's own reply
    // went out or the client is gone, and the connection only needs closing.
    using Finished = std::function<void(std::optional<HostAPIResponse>)>;

    // The most bytes held between the two connections.
    static constexpr std::size_t heldBytes = 1024 * 1024;

    // On the loop's thread. `received` holds the body bytes that came with the request's head. The
    // client's descriptor stays its owner's; the relay watches it until it has finished.
    static std::shared_ptr<HostAPIRelay> start(platform::EventLoop& loop, int clientFd, std::string received,
                                               Road road, Finished finished);

    // When a byte last moved either way, and whether the client is the one to move next (to send
    // its body, or to take the reply): the server's sweep ends relays whose client stalls.
    Clock::time_point lastProgress() const { return m_lastProgress; }
    bool waitsForClient() const;
    // Ends a relay whose client stopped moving: 408 while its body is read, else just closed.
    void expire();

    HostAPIRelay(platform::EventLoop& loop, int clientFd, std::string received, Road road, Finished finished);

private:
    enum class Stage { sendingRequest, awaitingReplyHead, collectingReply, passingReply, done };

    void connected(platform::Result<PelkoClient::StreamedRequest> result);
    // Moves what can be moved now, at most a bounded amount per wake, then watches for the rest.
    void step();
    bool stepRequest(std::size_t& budget);
    bool stepReplyHead(std::size_t& budget);
    // Appends what the guest sent to m_reply, at most `most` bytes at once. False when nothing has
    // come yet or the exchange is over: the guest closed or failed, and the client is answered.
    bool appendFromGuest(std::size_t& budget, std::size_t most);
    bool stepCollecting(std::size_t& budget);
    bool stepPassing(std::size_t& budget);
    // Reads from `fd` into the held bytes, at most `left` and the room there is; the count, 0 at
    // the end of the stream, -1 with errno set.
    ssize_t readInto(int fd, std::size_t left);
    // Sends held bytes to `fd`; the count, -1 with errno set.
    ssize_t sendHeld(int fd);
    std::size_t held() const { return m_prefix.size() - m_prefixSent + m_end - m_begin; }
    std::size_t room() const { return heldBytes - m_end + m_begin; }
    void dropHeld();
    void watch(int fd, std::uint32_t& current, std::uint32_t wanted);
    // The guest has `m_patience` from now to move a byte.
    void armDeadline();
    void finish(std::optional<HostAPIResponse> reply);
    // Keeps the failure as the answer and reads the rest of the client's body only to drop it.
    void failGuest(std::exception_ptr error);

    platform::EventLoop& m_loop;
    const int m_client;
    platform::UniqueFd m_guest;
    Road m_road;
    Finished m_finished;
    Stage m_stage = Stage::sendingRequest;
    // Bytes read from one side and not yet sent to the other: first a prefix (the guest's request
    // head and the body bytes that came with the client's; later the client's reply head and the
    // body bytes that came with the guest's), then a fixed buffer.
    std::string m_prefix;
    std::size_t m_prefixSent = 0;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    // Request body bytes still to read from the client, then reply body bytes still to read from
    // the guest.
    std::size_t m_left = 0;
    // The guest's reply as far as it is collected.
    std::string m_reply;
    std::size_t m_replySearchedUpTo = 0;
    // Set when the guest's end failed while the client still sends: its body is read and dropped,
    // then this is the answer.
    std::exception_ptr m_guestFailure;
    std::uint32_t m_clientEvents = 0;
    std::uint32_t m_guestEvents = 0;
    std::optional<platform::EventLoop::TimerId> m_deadline;
    Clock::duration m_patience{};
    // Bytes moved to or from the guest, so that a step that moved some gives it its time again.
    std::uint64_t m_guestMoved = 0;
    Clock::time_point m_lastProgress = Clock::now();
};

}  // namespace pelko::helper
