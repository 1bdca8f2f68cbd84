// Encoding and decoding of the Mac hardware model's data representation.
#include "platform/virt/MacHardwareModel.h"

#include <QtEndian>

namespace pelko::platform {

namespace {
constexpr char kMagic[] = "PKVMHWMD";
// The array also holds a terminating NUL; giving the size keeps that ninth byte out of the data.
constexpr qsizetype kMagicSize = 8;
constexpr qsizetype kDataSize = kMagicSize + 2;
}  // namespace

MacHardwareModel MacHardwareModel::simulated(std::uint16_t platformVersion) {
    return MacHardwareModel(platformVersion);
}

std::optional<MacHardwareModel> MacHardwareModel::fromDataRepresentation(const QByteArray& data) {
    // The exact length is checked first, so the two version bytes read below are there.
    if (data.size() != kDataSize || !data.startsWith(QByteArray(kMagic, kMagicSize)))
        return std::nullopt;
    const auto version = qFromBigEndian<std::uint16_t>(data.constData() + kMagicSize);
    // Versions start at 1, so a zero is taken as damaged data.
    if (version == 0)
        return std::nullopt;
    return MacHardwareModel(version);
}

QByteArray MacHardwareModel::dataRepresentation() const {
    QByteArray data(kMagic, kMagicSize);
    data.resize(kDataSize);
    // Version 2 is stored as the bytes 00 02.
    qToBigEndian(m_platformVersion, data.data() + kMagicSize);
    return data;
}

bool MacHardwareModel::isSupported() const {
    // The lower bound matters because simulated() accepts 0. With a host at 2, versions 1 and 2
    // pass.
    return m_platformVersion >= 1 && m_platformVersion <= hostPlatformVersion();
}

std::string MacHardwareModel::description() const {
    return "Mac platform version " + std::to_string(m_platformVersion);
}

}  // namespace pelko::platform
