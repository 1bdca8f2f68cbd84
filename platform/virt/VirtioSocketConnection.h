#pragma once
// An open vsock stream to a guest port. Owns its descriptor: whoever holds the connection closes
// it, explicitly or by letting it go.

namespace pelko::platform {

class VirtioSocketConnection {
public:
    // Takes ownership of a connected stream descriptor.
    explicit VirtioSocketConnection(int fileDescriptor);
    ~VirtioSocketConnection();

    VirtioSocketConnection(VirtioSocketConnection&& other) noexcept;
    VirtioSocketConnection& operator=(VirtioSocketConnection&& other) noexcept;
    VirtioSocketConnection(const VirtioSocketConnection&) = delete;
    VirtioSocketConnection& operator=(const VirtioSocketConnection&) = delete;

    // -1 once closed or moved from.
    int fileDescriptor() const { return m_fileDescriptor; }

    // Closes the descriptor; later calls do nothing.
    void close();

private:
    int m_fileDescriptor;
};

}  // namespace pelko::platform
