#pragma once
// One port forward as the helper window shows it: the forward, whether the automatic mapping made
// it and which guest process listens on its port. Built afresh, with new ids, on every update.

#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>

namespace pelko::helper {

struct PortForwardEntry {
    QUuid id = QUuid::createUuid();
    std::uint16_t hostPort = 0;
    std::uint16_t guestPort = 0;
    bool enabled = true;
    bool isAutoMapped = false;
    std::optional<std::string> processName;

    bool operator==(const PortForwardEntry&) const = default;
};

}  // namespace pelko::helper
