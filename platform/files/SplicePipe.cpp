// splice(2) moves page references, not bytes, between sockets and the pipe. A write into a socket
// whose peer is gone raises SIGPIPE and splice has no MSG_NOSIGNAL, so a drain holds the signal
// back on its thread and takes the one it caused. EINVAL is how the kernel refuses splice for a
// descriptor; the bytes then go through memory, which the pipe's own reads hand over first.
#include "platform/files/SplicePipe.h"

#include "platform/files/DescriptorIO.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace pelko::platform {

namespace {

constexpr unsigned spliceFlags = SPLICE_F_MOVE;

// Copy buffers of the standard size that finished directions left behind on this thread: the
// next connection's direction takes one whose pages are mapped already, instead of fresh ones
// that the kernel has to zero and later take back again (with a flush of every core's TLB).
thread_local std::vector<std::unique_ptr<char[]>> spareBuffers;

std::unique_ptr<char[]> takeBuffer(std::size_t size) {
    if (size == SplicePipe::copyCapacity && !spareBuffers.empty()) {
        auto buffer = std::move(spareBuffers.back());
        spareBuffers.pop_back();
        return buffer;
    }
    return std::make_unique_for_overwrite<char[]>(size);
}

bool sigpipeIgnored() {
    struct sigaction current {};
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

SplicePipe::SplicePipe(std::size_t spliceAfter) : m_spliceAfter(spliceAfter) {}

SplicePipe::~SplicePipe() {
    releaseCopyBuffer();
}

void SplicePipe::releaseCopyBuffer() {
    if (m_copyBuffer && m_capacity == copyCapacity && spareBuffers.size() < maxSpareBuffers)
        spareBuffers.push_back(std::move(m_copyBuffer));
    m_copyBuffer.reset();
}

void SplicePipe::startSplicing() {
    m_spliceTried = true;
    // Asked here, where a drain first needs it, so a short exchange that never splices costs no call.
    m_sigpipeIgnored = sigpipeIgnored();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    m_readEnd.reset(ends[0]);
    m_writeEnd.reset(ends[1]);
    int capacity = ::fcntl(m_writeEnd.get(), F_SETPIPE_SZ, int(pipeCapacity));
    if (capacity < 0)
        capacity = ::fcntl(m_writeEnd.get(), F_GETPIPE_SZ);
    releaseCopyBuffer();
    m_capacity = capacity > 0 ? std::size_t(capacity) : 65536;
}

ssize_t SplicePipe::fill(int source) {
    if (!m_spliceTried && m_carried >= m_spliceAfter && m_buffered == 0)
        startSplicing();
    if (splices()) {
        ssize_t moved;
        do {
            moved = ::splice(source, nullptr, m_writeEnd.get(), nullptr, m_capacity, spliceFlags);
        } while (moved < 0 && errno == EINTR);
        if (moved > 0) {
            m_buffered += std::size_t(moved);
            m_carried += std::size_t(moved);
        }
        if (moved >= 0 || errno != EINVAL)
            return moved;
        copyFromNowOn();
    }
    if (!m_copyBuffer)
        m_copyBuffer = takeBuffer(m_capacity);
    const ssize_t moved = DescriptorIO::readSome(source, m_copyBuffer.get(), m_capacity);
    if (moved > 0) {
        m_copyOffset = 0;
        m_buffered = std::size_t(moved);
        m_carried += std::size_t(moved);
    }
    return moved;
}

ssize_t SplicePipe::drain(int destination) {
    if (splices()) {
        sigset_t sigpipe;
        sigset_t previous;
        if (!m_sigpipeIgnored) {
            sigemptyset(&sigpipe);
            sigaddset(&sigpipe, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
        }
        ssize_t moved;
        do {
            moved = ::splice(m_readEnd.get(), nullptr, destination, nullptr, m_buffered, spliceFlags);
        } while (moved < 0 && errno == EINTR);
        const int error = errno;
        if (!m_sigpipeIgnored) {
            if (moved < 0 && error == EPIPE) {
                const timespec now{};
                ::sigtimedwait(&sigpipe, nullptr, &now);
            }
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
        if (moved > 0)
            m_buffered -= std::size_t(moved);
        errno = error;
        if (moved >= 0 || error != EINVAL)
            return moved;
        copyFromNowOn();
    }
    const ssize_t moved = DescriptorIO::writeSome(destination, m_copyBuffer.get() + m_copyOffset, m_buffered);
    if (moved > 0) {
        m_copyOffset += std::size_t(moved);
        m_buffered -= std::size_t(moved);
    }
    return moved;
}

void SplicePipe::copyFromNowOn() {
    m_capacity = std::max(copyCapacity, m_buffered);
    m_copyBuffer = takeBuffer(m_capacity);
    m_copyOffset = 0;
    // The bytes are in the pipe already, so these reads never wait.
    std::size_t taken = 0;
    while (taken < m_buffered) {
        const ssize_t count =
            DescriptorIO::readSome(m_readEnd.get(), m_copyBuffer.get() + taken, m_buffered - taken);
        if (count <= 0)
            break;
        taken += std::size_t(count);
    }
    m_buffered = taken;
    m_readEnd.reset();
    m_writeEnd.reset();
}

}  // namespace pelko::platform
