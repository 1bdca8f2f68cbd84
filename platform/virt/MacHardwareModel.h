#pragma once
// The Mac hardware model a guest is made for. Its data representation is what a
// bundle keeps in "HardwareModel.bin":
//   bytes 0-7  the magic "PKVMHWMD"
//   bytes 8-9  the platform version, unsigned 16-bit big-endian
// Nothing else; any other length or magic does not decode. The simulated host runs
// platform versions 1 to hostPlatformVersion(); a model of a later version decodes
// but is not supported, as a model too new for the host's hardware would be.

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>

namespace pelko::platform {

class MacHardwareModel {
public:
    // The model a restore image made for the simulated machine carries.
    static MacHardwareModel simulated(std::uint16_t platformVersion = hostPlatformVersion());
    static std::uint16_t hostPlatformVersion() { return 2; }

    // Nothing when the data is not a hardware model's.
    static std::optional<MacHardwareModel> fromDataRepresentation(const QByteArray& data);

    QByteArray dataRepresentation() const;
    bool isSupported() const;
    std::uint16_t platformVersion() const { return m_platformVersion; }
    std::string description() const;

    bool operator==(const MacHardwareModel&) const = default;

private:
    explicit MacHardwareModel(std::uint16_t platformVersion) : m_platformVersion(platformVersion) {}
    std::uint16_t m_platformVersion;
};

}  // namespace pelko::platform
