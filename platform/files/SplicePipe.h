#pragma once
// One direction of a relay between two stream sockets. Once a connection has shown itself a bulk
// one, a kernel pipe that splice(2) fills from the source and drains into the destination carries
// its bytes, which then never pass through the relay's memory; until then, and where no pipe can be
// had or the kernel refuses splice for a descriptor, the bytes are copied through a buffer.

#include "platform/files/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace pelko::platform {

class SplicePipe {
public:
    // Short exchanges are copied: a pipe costs two descriptors and a share of the user's pipe
    // allowance, which the kernel charges for its size and not its use, and a busy forward holds
    // thousands of connections. After this many bytes the direction splices.
    static constexpr std::size_t defaultSpliceAfter = 256 * 1024;
    // The pipe asks to hold this much, so a bulk transfer moves in few calls; past the user's
    // allowance it keeps the system's default size.
    static constexpr std::size_t pipeCapacity = 1 << 20;
    // The copy buffer; left untouched, it costs no memory until bytes pass. A finished direction
    // leaves it to the next one on the same thread, up to this many spares per thread.
    static constexpr std::size_t copyCapacity = 256 * 1024;
    static constexpr std::size_t maxSpareBuffers = 8;

    // Opens nothing yet. Never throws.
    explicit SplicePipe(std::size_t spliceAfter = defaultSpliceAfter);
    // Hands the copy buffer back to the thread's spares.
    ~SplicePipe();
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    // Both calls wait, or not, as the socket does: a non-blocking socket that is not ready gives
    // EAGAIN. EINTR is retried.

    // Moves what the source has, up to the pipe's or the buffer's size, in: the count, 0 at end of
    // stream, or -1 with errno set. Drain everything first: a blocking fill of a pipe with no room
    // would wait for a drain that never comes.
    ssize_t fill(int source);
    // Moves buffered bytes into the destination: the count, or -1 with errno set. A destination
    // whose peer is gone gives EPIPE and never raises SIGPIPE.
    ssize_t drain(int destination);
    // Bytes filled and not yet drained.
    std::size_t buffered() const { return m_buffered; }
    // Whether the bytes now go through a pipe.
    bool splices() const { return bool(m_readEnd); }

private:
    // Called with nothing buffered; leaves the direction copying when no pipe can be opened.
    void startSplicing();
    // Takes what the pipe holds into the copy buffer and closes the pipe for good.
    void copyFromNowOn();
    void releaseCopyBuffer();

    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    const std::size_t m_spliceAfter;
    std::size_t m_capacity = copyCapacity;
    std::size_t m_buffered = 0;
    std::size_t m_carried = 0;
    // Whether a pipe was opened or tried; a direction goes from copying to splicing once.
    bool m_spliceTried = false;
    // Whether SIGPIPE was ignored when splicing began; else every splice drain holds it back.
    bool m_sigpipeIgnored = false;
    // Copying: the bytes not yet drained start at m_copyOffset.
    std::unique_ptr<char[]> m_copyBuffer;
    std::size_t m_copyOffset = 0;
};

}  // namespace pelko::platform
