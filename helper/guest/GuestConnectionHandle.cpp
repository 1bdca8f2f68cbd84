#include "helper/guest/GuestConnectionHandle.h"

#include <sys/socket.h>

namespace pelko::helper {

int GuestConnectionHandle::fileDescriptor() const {
    std::lock_guard lock(m_lock);
    return m_connection.fileDescriptor();
}

void GuestConnectionHandle::shutdown() {
    // Under the lock, so the descriptor cannot be closed (and its number reused) meanwhile.
    std::lock_guard lock(m_lock);
    if (m_connection.fileDescriptor() >= 0)
        ::shutdown(m_connection.fileDescriptor(), SHUT_RDWR);
}

void GuestConnectionHandle::close() {
    std::lock_guard lock(m_lock);
    m_connection.close();
}

}  // namespace pelko::helper
