#pragma once
// The port-forward list editor: a framed list with one row per forward and a remove control per
// row, an add form (host port, guest port, "Add") and an error line. It owns no forwards: the
// owner hands in the list and gets adds and removes back through two callbacks, and a change
// shows only when the owner hands in the next list.

#include "kit/bundle/PortForwardConfig.h"
#include "kit/widgets/PortForwardListEditor.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace pelko::helper {

class PortForwardCallbackListView : public kit::PortForwardListEditor {
    Q_OBJECT

public:
    // Tries to add a forward; an error text, or nothing on success.
    using AddHandler = std::function<std::optional<QString>(std::uint16_t hostPort, std::uint16_t guestPort)>;
    using RemoveHandler = std::function<void(std::uint16_t hostPort)>;

    PortForwardCallbackListView(std::vector<kit::PortForwardConfig> forwards, AddHandler onAdd,
                                RemoveHandler onRemove, QWidget* parent = nullptr);

    // The owner's next list; the fields, the error line and the focus stay as they are.
    void setForwards(std::vector<kit::PortForwardConfig> forwards);
    const std::vector<kit::PortForwardConfig>& forwards() const { return m_forwards; }

private:
    void addForward() override;

    std::vector<kit::PortForwardConfig> m_forwards;
    AddHandler m_onAdd;
    RemoveHandler m_onRemove;
};

}  // namespace pelko::helper
