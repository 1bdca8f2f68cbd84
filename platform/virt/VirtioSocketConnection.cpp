// RAII ownership of a vsock stream descriptor.
#include "platform/virt/VirtioSocketConnection.h"

#include <unistd.h>

#include <utility>

namespace pelko::platform {

VirtioSocketConnection::VirtioSocketConnection(int fileDescriptor) : m_fileDescriptor(fileDescriptor) {}

VirtioSocketConnection::~VirtioSocketConnection() {
    close();
}

VirtioSocketConnection::VirtioSocketConnection(VirtioSocketConnection&& other) noexcept
    : m_fileDescriptor(std::exchange(other.m_fileDescriptor, -1)) {}

VirtioSocketConnection& VirtioSocketConnection::operator=(VirtioSocketConnection&& other) noexcept {
    if (this != &other) {
        close();
        m_fileDescriptor = std::exchange(other.m_fileDescriptor, -1);
    }
    return *this;
}

void VirtioSocketConnection::close() {
    // Not retried on EINTR: on Linux the descriptor is released even when close is interrupted.
    if (m_fileDescriptor >= 0)
        ::close(std::exchange(m_fileDescriptor, -1));
}

}  // namespace pelko::platform
