#pragma once
// A raw guest connection shared by the background reader that blocks in it and the main thread
// that may end it early: the main thread only shuts it down (which wakes the reader), and the
// descriptor is closed once, by whoever finishes with it.

#include "platform/virt/VirtioSocketConnection.h"

#include <mutex>

namespace pelko::helper {

class GuestConnectionHandle {
public:
    explicit GuestConnectionHandle(platform::VirtioSocketConnection connection)
        : m_connection(std::move(connection)) {}

    // The descriptor; -1 once closed.
    int fileDescriptor() const;
    // Ends both directions, so a blocked read or poll returns; does nothing once closed.
    void shutdown();
    void close();

private:
    mutable std::mutex m_lock;
    platform::VirtioSocketConnection m_connection;
};

}  // namespace pelko::helper
