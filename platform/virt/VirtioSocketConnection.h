#pragma once
// An open vsock stream to a guest port. Owns its descriptor: whoever holds the connection closes
// it, explicitly or by letting it go.

#include "platform/files/UniqueFd.h"

namespace pelko::platform {

class VirtioSocketConnection {
public:
    // Takes ownership of a connected stream descriptor.
    explicit VirtioSocketConnection(int fileDescriptor) : m_descriptor(fileDescriptor) {}

    // -1 once closed or moved from.
    int fileDescriptor() const { return m_descriptor.get(); }

    // Closes the descriptor; later calls do nothing. Not retried on EINTR: on Linux the
    // descriptor is released even when close is interrupted.
    void close() { m_descriptor.reset(); }
    // Hands the descriptor over; the connection then holds none.
    UniqueFd release() { return std::move(m_descriptor); }

private:
    UniqueFd m_descriptor;
};

}  // namespace pelko::platform
