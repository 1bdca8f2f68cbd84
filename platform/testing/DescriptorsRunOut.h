#pragma once
// Test helper: holds the whole process to the descriptors it has open, so that the next one it
// opens fails with EMFILE as it would at a real limit, until end() or the helper's end.

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace pelko::testing {

class DescriptorsRunOut {
public:
    DescriptorsRunOut() = default;
    ~DescriptorsRunOut() { end(); }
    DescriptorsRunOut(const DescriptorsRunOut&) = delete;
    DescriptorsRunOut& operator=(const DescriptorsRunOut&) = delete;

    // False when the limit cannot be set.
    bool start() {
        // Every descriptor below the lowest free one is taken: a limit there leaves none.
        const int lowestFree = ::dup(0);
        if (lowestFree < 0 || ::getrlimit(RLIMIT_NOFILE, &m_limit) != 0)
            return false;
        ::close(lowestFree);
        const rlimit none{rlim_t(lowestFree), m_limit.rlim_max};
        m_held = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
        return m_held;
    }

    void end() {
        if (std::exchange(m_held, false))
            ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }

private:
    rlimit m_limit{};
    bool m_held = false;
};

}  // namespace pelko::testing
