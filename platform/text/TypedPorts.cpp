#include "platform/text/TypedPorts.h"

#include "platform/text/NumberText.h"

namespace pelko::platform {

std::optional<std::uint16_t> TypedPorts::portFromText(const QString& text) {
    // Digits of other scripts become bytes outside "0"–"9" here, and are refused as such; so is
    // "-0", which the unsigned reading takes for zero.
    const auto port = platform::parseDecimal<std::uint16_t>(text.toStdString());
    if (!port || *port == 0)
        return std::nullopt;
    return port;
}

std::variant<TypedPorts, QString> TypedPorts::read(const QString& hostText, const QString& guestText) {
    const auto hostPort = portFromText(hostText);
    if (!hostPort)
        return QString("Invalid host port");
    const auto guestPort = portFromText(guestText);
    if (!guestPort)
        return QString("Invalid guest port");
    return TypedPorts{*hostPort, *guestPort};
}

}  // namespace pelko::platform
