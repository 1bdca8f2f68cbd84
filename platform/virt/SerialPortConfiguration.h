#pragma once
// The machine's serial ports (the guest's console) and what they are connected to
// on the host. A file-handle attachment reads the guest's input from one descriptor
// and writes its output to another; it does not own them (standard input and output
// belong to the process).

#include <memory>

namespace pelko::platform {

class SerialPortAttachment {
public:
    virtual ~SerialPortAttachment() = default;
};

class FileHandleSerialPortAttachment : public SerialPortAttachment {
public:
    // -1 stands for no descriptor in that direction.
    FileHandleSerialPortAttachment(int fileHandleForReading, int fileHandleForWriting)
        : m_fileHandleForReading(fileHandleForReading), m_fileHandleForWriting(fileHandleForWriting) {}

    int fileHandleForReading() const { return m_fileHandleForReading; }
    int fileHandleForWriting() const { return m_fileHandleForWriting; }

private:
    int m_fileHandleForReading;
    int m_fileHandleForWriting;
};

class SerialPortConfiguration {
public:
    virtual ~SerialPortConfiguration() = default;

    // No attachment leaves the port unconnected.
    const std::shared_ptr<SerialPortAttachment>& attachment() const { return m_attachment; }
    void setAttachment(std::shared_ptr<SerialPortAttachment> attachment) {
        m_attachment = std::move(attachment);
    }

private:
    std::shared_ptr<SerialPortAttachment> m_attachment;
};

class VirtioConsoleDeviceSerialPortConfiguration : public SerialPortConfiguration {};

}  // namespace pelko::platform
