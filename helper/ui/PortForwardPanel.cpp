#include "helper/ui/PortForwardPanel.h"

#include "helper/ui/PortForwardPanelModel.h"
#include "helper/ui/PortForwardPanelView.h"
#include "platform/widgets/SheetWindow.h"

#include <algorithm>

namespace pelko::helper {

PortForwardPanel::PortForwardPanel(QObject* parent) : QObject(parent) {}

PortForwardPanel::~PortForwardPanel() {
    close();
}

void PortForwardPanel::setEntries(std::vector<PortForwardEntry> entries) {
    m_entries = std::move(entries);
    if (m_model)
        m_model->setEntries(configs(m_entries));
}

void PortForwardPanel::show(QWidget* parent) {
    auto* model = new PortForwardPanelModel();
    model->setEntries(configs(m_entries));
    QPointer<PortForwardPanel> self(this);
    model->onAdd = [self](std::uint16_t hostPort, std::uint16_t guestPort) -> std::optional<QString> {
        return self ? self->add(hostPort, guestPort) : std::nullopt;
    };
    model->onRemove = [self](std::uint16_t hostPort) {
        if (self && self->m_delegate)
            self->m_delegate->portForwardPanelDidRemoveForward(*self, hostPort);
    };
    model->onDone = [self] {
        if (self)
            self->close();
    };

    auto* sheet = new platform::SheetWindow(parent, "Port Forwards", new PortForwardPanelView(model),
                                            preferredContentSize);
    sheet->setObjectName("portForwardSheet");
    model->setParent(sheet);
    // Escape and the window's close control end the sheet as "Cancel" does.
    sheet->setOnEnded([self] {
        if (self)
            self->close();
    });
    m_model = model;
    m_sheetWindow = sheet;
    sheet->begin();
}

void PortForwardPanel::close() {
    if (m_sheetWindow)
        m_sheetWindow->end();
    m_sheetWindow = nullptr;
    m_model = nullptr;
}

void PortForwardPanel::setExternalError(std::optional<QString> error) {
    if (m_model)
        m_model->setExternalError(std::move(error));
}

QWidget* PortForwardPanel::sheetWindow() const {
    return m_sheetWindow;
}

std::vector<kit::PortForwardConfig> PortForwardPanel::configs(const std::vector<PortForwardEntry>& entries) {
    std::vector<kit::PortForwardConfig> result;
    result.reserve(entries.size());
    for (const auto& entry : entries)
        result.push_back({QUuid::createUuid(), entry.hostPort, entry.guestPort, entry.enabled});
    return result;
}

QString PortForwardPanel::alreadyForwardedMessage(std::uint16_t hostPort) {
    return QString("Host port %1 is already forwarded.").arg(hostPort);
}

std::optional<QString> PortForwardPanel::add(std::uint16_t hostPort, std::uint16_t guestPort) {
    // Refused here, with the fields kept, since the service would keep the old forward silently.
    const bool taken =
        std::any_of(m_entries.begin(), m_entries.end(),
                    [hostPort](const PortForwardEntry& entry) { return entry.hostPort == hostPort; });
    if (taken)
        return alreadyForwardedMessage(hostPort);
    if (m_delegate)
        m_delegate->portForwardPanelDidAddForward(*this, hostPort, guestPort);
    // A failure comes back through setExternalError.
    return std::nullopt;
}

}  // namespace pelko::helper
