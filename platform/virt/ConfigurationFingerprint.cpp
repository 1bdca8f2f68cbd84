// A canonical text of the identity and hardware, hashed.
#include "platform/virt/ConfigurationFingerprint.h"

#include <QCryptographicHash>

#include <sstream>

namespace pelko::platform {

// Writes the identity and hardware as lines of text in a fixed order and returns the hash of that
// text. Whatever is written here binds a saved state, so a change to the wording or the order of
// the lines changes the fingerprint of an unchanged machine.
std::string configurationFingerprint(const VirtualMachineConfiguration& configuration) {
    std::ostringstream text;
    // A platform of another type adds no identity lines.
    if (const auto* mac = dynamic_cast<const MacPlatformConfiguration*>(configuration.platform().get())) {
        text << "identifier " << mac->machineIdentifier().dataRepresentation().toHex().toStdString() << "\n";
        if (mac->hardwareModel())
            text << "model " << mac->hardwareModel()->dataRepresentation().toHex().toStdString() << "\n";
    }
    text << "cpus " << configuration.cpuCount() << "\nmemory " << configuration.memorySize() << "\n";
    for (const auto& device : configuration.storageDevices()) {
        // The path is not written. An attachment that is not a disk image gives null here and
        // counts as read-write, and a device other than virtio block is written as usb.
        const auto* disk = dynamic_cast<const DiskImageStorageDeviceAttachment*>(device->attachment().get());
        text << "storage "
             << (dynamic_cast<const VirtioBlockDeviceConfiguration*>(device.get()) ? "block" : "usb")
             << (disk && disk->isReadOnly() ? " read-only" : " read-write") << "\n";
    }
    // Each display adds a line such as "display 1920x1080@80", in list order.
    for (const auto& graphics : configuration.graphicsDevices())
        if (const auto* mac = dynamic_cast<const MacGraphicsDeviceConfiguration*>(graphics.get()))
            for (const auto& display : mac->displays())
                text << "display " << display.widthInPixels() << "x" << display.heightInPixels() << "@"
                     << display.pixelsPerInch() << "\n";
    // Only the counts enter the text: giving a share another folder leaves "sharing 1" as it was,
    // while adding a first sharing device turns 0 into 1.
    text << "network " << configuration.networkDevices().size() << "\nserial "
         << configuration.serialPorts().size() << "\nkeyboards " << configuration.keyboards().size()
         << "\npointing " << configuration.pointingDevices().size() << "\nsharing "
         << configuration.directorySharingDevices().size() << "\naudio "
         << configuration.audioDevices().size() << "\nsockets " << configuration.socketDevices().size()
         << "\n";
    return QCryptographicHash::hash(QByteArray::fromStdString(text.str()), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

}  // namespace pelko::platform
