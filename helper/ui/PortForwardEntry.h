#pragma once
// One port forward as the helper window shows it: the forward, and whether the automatic port
// mapper made it for a guest program. Rows are built afresh on every update; no code keeps an id.

#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>

namespace pelko::helper {

struct PortForwardEntry {
    QUuid id = QUuid::createUuid();
    std::uint16_t hostPort = 0;
    std::uint16_t guestPort = 0;
    bool enabled = false;
    bool isAutoMapped = false;
    // The guest process listening on the guest port, when the mapper knows it.
    std::optional<std::string> processName{};

    bool operator==(const PortForwardEntry&) const = default;
};

}  // namespace pelko::helper
