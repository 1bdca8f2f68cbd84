// Making, encoding and decoding machine identifiers.
#include "platform/virt/MacMachineIdentifier.h"

namespace pelko::platform {

namespace {
constexpr char kMagic[] = "PKVMMCID";
constexpr qsizetype kMagicSize = 8;
constexpr qsizetype kUuidSize = 16;
}  // namespace

MacMachineIdentifier::MacMachineIdentifier() : m_uuid(QUuid::createUuid()) {}

std::optional<MacMachineIdentifier> MacMachineIdentifier::fromDataRepresentation(const QByteArray& data) {
    // Exactly 24 bytes, so the part after the magic is a whole UUID.
    if (data.size() != kMagicSize + kUuidSize || !data.startsWith(QByteArray(kMagic, kMagicSize)))
        return std::nullopt;
    const QUuid uuid = QUuid::fromRfc4122(data.mid(kMagicSize));
    // With the length already right, a null UUID means 16 zero bytes, which identify no guest.
    if (uuid.isNull())
        return std::nullopt;
    return MacMachineIdentifier(uuid);
}

QByteArray MacMachineIdentifier::dataRepresentation() const {
    // toRfc4122 writes the byte order that fromRfc4122 reads, so an identifier survives the round
    // trip unchanged.
    return QByteArray(kMagic, kMagicSize) + m_uuid.toRfc4122();
}

}  // namespace pelko::platform
