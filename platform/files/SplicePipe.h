#pragma once
// One direction of a relay between two stream sockets: a kernel pipe that splice(2) fills from the
// source and drains into the destination, so the bytes never pass through the relay's memory.
// Where no pipe can be had (the descriptor limit) or the kernel refuses splice for a descriptor,
// it copies through a buffer of its own instead, and the relay goes on.

#include "platform/files/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace pelko::platform {

class SplicePipe {
public:
    // A pipe starts at the system's default size and, once it has carried this much, asks to hold
    // this much: a bulk transfer then moves in a quarter of the calls, while the many short
    // connections of a busy forward keep within the user's pipe allowance, which the kernel
    // charges for the size and not for the use. Past the allowance the default size stays.
    static constexpr std::size_t preferredCapacity = 1 << 20;
    // The buffer of a relay that copies.
    static constexpr std::size_t copyCapacity = 256 * 1024;

    // Opens the pipe, or prepares to copy when none can be opened. Never throws.
    SplicePipe();
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    // Both calls wait, or not, as the socket does: a non-blocking socket that is not ready gives
    // EAGAIN. EINTR is retried.

    // Moves what the source has, up to the pipe's size, into the empty pipe: the count, 0 at end of
    // stream, or -1 with errno set. Drain everything first: a blocking fill of a pipe with no room
    // would wait for a drain that never comes.
    ssize_t fill(int source);
    // Moves buffered bytes into the destination: the count, or -1 with errno set. A destination
    // whose peer is gone gives EPIPE and never raises SIGPIPE.
    ssize_t drain(int destination);
    // Bytes filled and not yet drained.
    std::size_t buffered() const { return m_buffered; }
    // False once the bytes are copied through memory.
    bool splices() const { return bool(m_readEnd); }

private:
    // Takes what the pipe holds into the copy buffer and closes the pipe.
    void copyFromNowOn();

    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    std::size_t m_capacity = 0;
    std::size_t m_buffered = 0;
    std::size_t m_carried = 0;
    bool m_widened = false;
    // Whether SIGPIPE was ignored when the pipe was made; else every splice drain holds it back.
    bool m_sigpipeIgnored = false;
    // Copying: the bytes not yet drained start at m_copyOffset.
    std::unique_ptr<char[]> m_copyBuffer;
    std::size_t m_copyOffset = 0;
};

}  // namespace pelko::platform
