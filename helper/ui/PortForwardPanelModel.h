#pragma once
// What the "Port Forwards" sheet shows while it is open: the forwards, an error text from the
// helper's controller, and the requests the sheet's content sends back to its panel.

#include "kit/bundle/PortForwardConfig.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace pelko::helper {

class PortForwardPanelModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const std::vector<kit::PortForwardConfig>& entries() const { return m_entries; }
    void setEntries(std::vector<kit::PortForwardConfig> entries);
    const std::optional<QString>& externalError() const { return m_externalError; }
    void setExternalError(std::optional<QString> error);

    std::function<std::optional<QString>(std::uint16_t hostPort, std::uint16_t guestPort)> onAdd;
    std::function<void(std::uint16_t hostPort)> onRemove;
    std::function<void()> onDone;

signals:
    void entriesChanged();
    void externalErrorChanged();

private:
    std::vector<kit::PortForwardConfig> m_entries;
    std::optional<QString> m_externalError;
};

}  // namespace pelko::helper
