// The port-forward editor. A host port already listed is refused whether or not its forward is
// enabled: the framework would refuse the whole save over it.
#include "app/library/PortForwardListView.h"

#include <algorithm>

namespace pelko::app {

namespace {

constexpr kit::PortForwardListEditor::Style parts{"portForward.noForwardsPlaceholder",
                                                  "portForward.hostPortField",
                                                  "portForward.guestPortField",
                                                  "portForward.addButton",
                                                  "portForward.cancelButton",
                                                  "portForward.errorMessage",
                                                  true};

}  // namespace

PortForwardListView::PortForwardListView(std::vector<kit::PortForwardConfig>& forwards, QWidget* parent)
    : PortForwardListEditor(parts, parent), m_forwards(forwards) {
    setObjectName("portForwardList");
    valueReplaced();
}

void PortForwardListView::valueReplaced() {
    std::vector<Row> rows;
    // The closure holds a copy of the id, not a position or a reference into the list, so it still
    // names the right forward after others are added or removed.
    for (const auto& forward : m_forwards)
        rows.push_back({forward.hostPort, forward.guestPort, [this, id = forward.id] { remove(id); }});
    showRows(rows);
}

void PortForwardListView::addForward() {
    // Validity comes before the duplicate check: host 8080 with guest "x" reports the guest port
    // even when 8080 is listed.
    const auto ports = typedPorts();
    if (!ports)
        return;
    // Only host ports must be distinct; several forwards may share a guest port.
    if (std::any_of(m_forwards.begin(), m_forwards.end(), [&](const kit::PortForwardConfig& forward) {
            return forward.hostPort == ports->hostPort;
        })) {
        // Returning before finishAdd leaves the typed ports in their fields.
        setErrorMessage(QString("Host port %1 already in use").arg(ports->hostPort));
        return;
    }
    m_forwards.push_back({QUuid::createUuid(), ports->hostPort, ports->guestPort, true});
    valueReplaced();
    finishAdd();
}

// The id refers to the copy inside a row's closure. Showing the rows anew may destroy that
// closure, so the id must not be read after valueReplaced.
void PortForwardListView::remove(const QUuid& id) {
    std::erase_if(m_forwards, [&](const kit::PortForwardConfig& forward) { return forward.id == id; });
    valueReplaced();
}

}  // namespace pelko::app
