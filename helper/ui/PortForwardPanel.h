#pragma once
// The "Port Forwards" sheet on the VM window. It edits nothing itself: adds and removes go to its
// delegate (the toolbar, on to the helper's controller) and the outcome shows when the new list
// or an error text is pushed back in. "Cancel" and "Done" both only close the sheet.

#include "helper/ui/PortForwardEntry.h"
#include "helper/ui/SheetPanel.h"
#include "kit/bundle/PortForwardConfig.h"

#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QWidget;

namespace pelko::helper {

class PortForwardPanel;
class PortForwardPanelModel;

class PortForwardPanelDelegate {
public:
    virtual ~PortForwardPanelDelegate() = default;
    virtual void portForwardPanelDidAddForward(PortForwardPanel& panel, std::uint16_t hostPort,
                                               std::uint16_t guestPort) = 0;
    virtual void portForwardPanelDidRemoveForward(PortForwardPanel& panel, std::uint16_t hostPort) = 0;
};

class PortForwardPanel : public SheetPanel {
    Q_OBJECT

public:
    static constexpr QSize preferredContentSize{380, 300};

    explicit PortForwardPanel(QObject* parent = nullptr);

    // Not owned; the owner clears it before it goes away.
    void setDelegate(PortForwardPanelDelegate* delegate) { m_delegate = delegate; }

    // The latest full list; shown at once while the sheet is open.
    void setEntries(std::vector<PortForwardEntry> entries);
    // Begins the sheet on `parent`'s window.
    void show(QWidget* parent);
    // The text of a failed add, under the list; nothing while no sheet is shown.
    void setExternalError(std::optional<QString> error);

    // As the sheet lists them: new ids, automatic forwards like manual ones.
    static std::vector<kit::PortForwardConfig> configs(const std::vector<PortForwardEntry>& entries);
    static QString alreadyForwardedMessage(std::uint16_t hostPort);

private:
    std::optional<QString> add(std::uint16_t hostPort, std::uint16_t guestPort);

    PortForwardPanelDelegate* m_delegate = nullptr;
    std::vector<PortForwardEntry> m_entries;
};

}  // namespace pelko::helper
