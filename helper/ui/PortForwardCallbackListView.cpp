/*
 * Ties the shared port-forward editor to an owner that keeps the real list. The owner's list
 * becomes rows whose remove action reports a host port, and typed ports go to the owner's add
 * handler, whose answer decides between an error message and a finished add. Neither path edits
 * the stored list, so rows change when setForwards runs again.
 */
#include "helper/ui/PortForwardCallbackListView.h"

namespace pelko::helper {

namespace {

constexpr kit::PortForwardListEditor::Style parts{"portForwardPlaceholder",
                                                  "portForwardHostPortField",
                                                  "portForwardGuestPortField",
                                                  "portForwardAddButton",
                                                  nullptr /* no "Cancel" */,
                                                  "portForwardError",
                                                  false};

}  // namespace

PortForwardCallbackListView::PortForwardCallbackListView(std::vector<kit::PortForwardConfig> forwards,
                                                         AddHandler onAdd, RemoveHandler onRemove,
                                                         QWidget* parent)
    : PortForwardListEditor(parts, parent), m_onAdd(std::move(onAdd)), m_onRemove(std::move(onRemove)) {
    setObjectName("portForwardList");
    setForwards(std::move(forwards));
}

void PortForwardCallbackListView::setForwards(std::vector<kit::PortForwardConfig> forwards) {
    m_forwards = std::move(forwards);
    std::vector<Row> rows;
    for (const auto& forward : m_forwards) {
        // The host port is copied into the closure, since the loop reference ends with its
        // iteration and m_forwards is replaced by the next call.
        rows.push_back({forward.hostPort, forward.guestPort, [this, hostPort = forward.hostPort] {
                            if (m_onRemove)
                                m_onRemove(hostPort);
                        }});
    }
    showRows(rows);
}

void PortForwardCallbackListView::addForward() {
    const auto ports = typedPorts();
    if (!ports)
        return;
    // An error text returns before finishAdd, so the typed ports stay for correction; without a
    // handler the add simply finishes.
    if (m_onAdd) {
        if (auto error = m_onAdd(ports->hostPort, ports->guestPort)) {
            setErrorMessage(std::move(error));
            return;
        }
    }
    finishAdd();
}

}  // namespace pelko::helper
