// Signals reach their sources through a self-pipe: the catching handler only writes the signal's
// number into it (write is async-signal-safe), and one reader thread hands each number to the
// queues of the sources that watch it.
#include "platform/dispatch/DispatchSignalSource.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelko::platform {

struct DispatchSignalSource::Shared {
    int signalNumber;
    DispatchQueue* queue;
    // Held while a handler runs, so that cancel can wait for it; recursive so that a handler
    // may cancel its own source.
    std::recursive_mutex mutex;
    std::function<void()> handler;
    bool resumed = false;
    bool cancelled = false;

    void fire() {
        std::lock_guard lock(mutex);
        if (!resumed || cancelled || !handler)
            return;
        handler();
    }
};

namespace {

int g_writeEnd = -1;

void onSignal(int signalNumber) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds signals that will be delivered; dropping this one is what
    // coalescing sources do anyway.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = savedErrno;
}

class Registry {
public:
    static Registry& instance() {
        // Never destroyed: its thread reads for the process's whole life.
        static Registry* registry = new Registry;
        return *registry;
    }

    void add(const std::shared_ptr<DispatchSignalSource::Shared>& source) {
        std::lock_guard lock(m_mutex);
        if (!m_installed.contains(source->signalNumber)) {
            struct sigaction action {};
            action.sa_handler = onSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            if (::sigaction(source->signalNumber, &action, nullptr) != 0)
                throw std::runtime_error("The handler for signal " + std::to_string(source->signalNumber) +
                                         " could not be installed: " + std::strerror(errno) + ".");
            m_installed.insert(source->signalNumber);
        }
        auto& list = m_sources[source->signalNumber];
        std::erase_if(list, [](const auto& weak) { return weak.expired(); });
        list.push_back(source);
    }

private:
    Registry() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("The signal pipe could not be made: ") +
                                     std::strerror(errno) + ".");
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        g_writeEnd = fds[1];
        std::thread([this, readEnd = fds[0]] { read(readEnd); }).detach();
    }

    void read(int readEnd) {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t count = ::read(readEnd, &byte, 1);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            std::vector<std::shared_ptr<DispatchSignalSource::Shared>> targets;
            {
                std::lock_guard lock(m_mutex);
                for (const auto& weak : m_sources[byte])
                    if (auto source = weak.lock())
                        targets.push_back(std::move(source));
            }
            for (auto& source : targets)
                source->queue->async([source] { source->fire(); });
        }
    }

    std::mutex m_mutex;
    std::set<int> m_installed;
    std::map<int, std::vector<std::weak_ptr<DispatchSignalSource::Shared>>> m_sources;
};

}  // namespace

DispatchSignalSource::DispatchSignalSource(int signalNumber, DispatchQueue& queue)
    : m_shared(std::make_shared<Shared>()) {
    if (signalNumber <= 0 || signalNumber >= NSIG || signalNumber == SIGKILL || signalNumber == SIGSTOP)
        throw std::invalid_argument("Signal " + std::to_string(signalNumber) + " cannot be watched.");
    m_shared->signalNumber = signalNumber;
    m_shared->queue = &queue;
    Registry::instance().add(m_shared);
}

DispatchSignalSource::~DispatchSignalSource() {
    cancel();
}

int DispatchSignalSource::signalNumber() const {
    return m_shared->signalNumber;
}

void DispatchSignalSource::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->handler = std::move(handler);
}

void DispatchSignalSource::resume() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->resumed = true;
}

void DispatchSignalSource::cancel() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->cancelled = true;
}

bool DispatchSignalSource::isCancelled() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->cancelled;
}

}  // namespace pelko::platform
