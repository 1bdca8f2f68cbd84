/*
 * Runs the port-forward sheet between an owner, reached through the delegate, and a model made for
 * each showing. Entries are kept in the panel, so they can be set before the sheet is shown, and
 * later changes are passed on to the model. Adds are checked against those entries first, then
 * reported to the delegate, as removes are.
 */
#include "helper/ui/PortForwardPanel.h"

#include "helper/ui/PortForwardPanelModel.h"
#include "helper/ui/PortForwardPanelView.h"

#include <QPointer>

#include <algorithm>

namespace pelko::helper {

PortForwardPanel::PortForwardPanel(QObject* parent) : SheetPanel(parent) {}

void PortForwardPanel::setEntries(std::vector<PortForwardEntry> entries) {
    m_entries = std::move(entries);
    if (auto* model = this->model<PortForwardPanelModel>())
        model->setEntries(configs(m_entries));
}

void PortForwardPanel::show(QWidget* parent) {
    auto* model = new PortForwardPanelModel();
    model->setEntries(configs(m_entries));
    // The model's callbacks may run after the panel is gone; the QPointer then reads null, an add
    // returns no error and a remove does nothing.
    QPointer<PortForwardPanel> self(this);
    model->onAdd = [self](std::uint16_t hostPort, std::uint16_t guestPort) -> std::optional<QString> {
        return self ? self->add(hostPort, guestPort) : std::nullopt;
    };
    model->onRemove = [self](std::uint16_t hostPort) {
        if (self && self->m_delegate)
            self->m_delegate->portForwardPanelDidRemoveForward(*self, hostPort);
    };
    model->onDone = closer();
    begin(parent, "Port Forwards", "portForwardSheet", new PortForwardPanelView(model), model,
          preferredContentSize);
}

void PortForwardPanel::setExternalError(std::optional<QString> error) {
    if (auto* model = this->model<PortForwardPanelModel>())
        model->setExternalError(std::move(error));
}

// Each conversion makes new ids, so a forward can't be followed by id from one update to the next;
// the host port identifies it.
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

// Only the host port must be unique: with 8080 to 80 listed, 8081 to 80 passes but 8080 to 443 is
// refused, even if the listed entry is disabled. m_entries stays unchanged here and follows the
// next setEntries.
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
