#pragma once
// The identity of one Mac guest, fixed when its bundle is made. Its data
// representation, kept in "MachineIdentifier.bin", is the magic "PKVMMCID"
// followed by the 16 bytes of a UUID.

#include <QByteArray>
#include <QUuid>

#include <optional>

namespace pelko::platform {

class MacMachineIdentifier {
public:
    // A new, random identifier.
    MacMachineIdentifier();
    // Nothing when the data is not a machine identifier's.
    static std::optional<MacMachineIdentifier> fromDataRepresentation(const QByteArray& data);

    QByteArray dataRepresentation() const;

    bool operator==(const MacMachineIdentifier&) const = default;

private:
    explicit MacMachineIdentifier(const QUuid& uuid) : m_uuid(uuid) {}
    QUuid m_uuid;
};

}  // namespace pelko::platform
