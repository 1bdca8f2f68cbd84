// A batch's entries are claimed one at a time, by a helper or by the walk, whichever comes first;
// what a helper looked at is kept for the walk, what the walk looks at itself is not kept.
#include "platform/files/EntryLookAhead.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace pelko::platform {

class EntryLookAhead::Batch {
public:
    Batch(UniqueFd folder, const std::vector<std::string>& names, std::size_t from, std::size_t to)
        : m_folder(std::move(folder)),
          m_statuses(new struct stat[to - from]),
          m_errors(to - from),
          m_states(new std::atomic<std::uint8_t>[to - from]) {
        m_offsets.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
            m_offsets.push_back(m_names.size());
            m_names += names[i];
            m_names += '\0';
        }
        for (std::size_t i = 0; i < to - from; ++i)
            m_states[i].store(free, std::memory_order_relaxed);
    }

    // A helper's share: looks at the next entry nobody took; false once none is left or the walk
    // gave the batch up.
    bool help() {
        if (m_givenUp.load(std::memory_order_relaxed))
            return false;
        const std::size_t index = m_next.fetch_add(1, std::memory_order_relaxed);
        if (index >= m_offsets.size())
            return false;
        std::uint8_t state = free;
        if (m_states[index].compare_exchange_strong(state, taken, std::memory_order_acq_rel)) {
            m_errors[index] = lookAt(index, m_statuses[index]);
            m_states[index].store(done, std::memory_order_release);
        }
        return true;
    }

    bool finished() const {
        return m_givenUp.load(std::memory_order_relaxed) ||
               m_next.load(std::memory_order_relaxed) >= m_offsets.size();
    }

    void giveUp() { m_givenUp.store(true, std::memory_order_relaxed); }

    int look(std::size_t index, struct stat& status) {
        std::uint8_t state = m_states[index].load(std::memory_order_acquire);
        if (state == free &&
            m_states[index].compare_exchange_strong(state, taken, std::memory_order_acq_rel)) {
            // The helpers are behind: they go on after this entry.
            std::size_t next = m_next.load(std::memory_order_relaxed);
            while (next <= index &&
                   !m_next.compare_exchange_weak(next, index + 1, std::memory_order_relaxed)) {
            }
            return lookAt(index, status);
        }
        // A helper is looking at it right now: waited for a moment, as that takes microseconds,
        // then looked at again rather than waited for (a helper may have lost its processor).
        for (int tries = 0; state == taken && tries < patience; ++tries) {
            std::this_thread::yield();
            state = m_states[index].load(std::memory_order_acquire);
        }
        if (state == done) {
            status = m_statuses[index];
            return m_errors[index];
        }
        return lookAt(index, status);
    }

private:
    enum : std::uint8_t { free, taken, done };
    static constexpr int patience = 64;

    int lookAt(std::size_t index, struct stat& status) const {
        return ::fstatat(m_folder.get(), m_names.c_str() + m_offsets[index], &status, AT_SYMLINK_NOFOLLOW) ==
                       0
                   ? 0
                   : errno;
    }

    UniqueFd m_folder;
    // Each name ended by a NUL, one after another.
    std::string m_names;
    std::vector<std::size_t> m_offsets;
    // Written by whoever looks at an entry first, so never filled before.
    std::unique_ptr<struct stat[]> m_statuses;
    std::vector<int> m_errors;
    std::unique_ptr<std::atomic<std::uint8_t>[]> m_states;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_givenUp{false};
};

EntryLookAhead::EntryLookAhead(std::size_t helpers) {
    try {
        for (std::size_t i = 0; i < helpers; ++i)
            m_helpers.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
        // No more threads to be had: those that run help, and the walk looks at the rest itself.
    }
}

EntryLookAhead::~EntryLookAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_current)
            m_current->giveUp();
    }
    m_wake.notify_all();
    for (std::thread& helper : m_helpers)
        helper.join();
}

std::shared_ptr<EntryLookAhead::Batch> EntryLookAhead::start(int folder,
                                                             const std::vector<std::string>& names,
                                                             std::size_t from, std::size_t to) {
    UniqueFd own(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!own)
        return nullptr;
    auto batch = std::make_shared<Batch>(std::move(own), names, from, to);
    {
        std::lock_guard lock(m_mutex);
        if (m_current)
            m_current->giveUp();
        m_current = batch;
    }
    m_wake.notify_all();
    return batch;
}

int EntryLookAhead::look(Batch& batch, std::size_t index, struct stat& status) {
    return batch.look(index, status);
}

void EntryLookAhead::help() {
    for (;;) {
        std::shared_ptr<Batch> batch;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || (m_current && !m_current->finished()); });
            if (m_stopping)
                return;
            batch = m_current;
        }
        while (batch->help()) {
        }
    }
}

}  // namespace pelko::platform
