#pragma once
// The port-forward list editor: a framed list with one row per forward and a remove control per
// row, an add form (host port, guest port, "Add") and an error line. It owns no forwards: the
// owner hands in the list and gets adds and removes back through two callbacks, and a change
// shows only when the owner hands in the next list.

#include "kit/bundle/PortForwardConfig.h"
#include "platform/widgets/ListFrame.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace pelko::platform {
class RowList;
}

namespace pelko::helper {

class PortForwardCallbackListView : public platform::ListFrame {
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

    // A port typed by the user: an optional "+" and one or more digits, 1 to 65535.
    static std::optional<std::uint16_t> portFromText(const QString& text);

    std::optional<QString> errorMessage() const { return m_errorMessage; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildRows();
    void updatePlaceholderAndAddButton();
    void addForward();
    void clearFields();
    void setErrorMessage(std::optional<QString> message);

    std::vector<kit::PortForwardConfig> m_forwards;
    AddHandler m_onAdd;
    RemoveHandler m_onRemove;
    std::optional<QString> m_errorMessage;
    QLabel* m_placeholder;
    platform::RowList* m_rows;
    QLineEdit* m_hostPortField;
    QLineEdit* m_guestPortField;
    QPushButton* m_addButton;
    QLabel* m_errorLine;
};

}  // namespace pelko::helper
