#pragma once
// What both applications' port-forward editors share: the framed list of forward rows, the input
// row (host port → guest port, "Add", and in the library's editor "Cancel"), the message line
// under it and the keyboard road between the fields. Who owns the list, and what an add does
// with the typed ports, is the subclass's.

#include "platform/text/TypedPorts.h"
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
}  // namespace pelko::platform

namespace pelko::kit {

class PortForwardListEditor : public platform::ListFrame {
    Q_OBJECT

public:
    // The object names of the parts, and the two ways the editors differ.
    struct Style {
        const char* placeholderName;
        const char* hostFieldName;
        const char* guestFieldName;
        const char* addButtonName;
        const char* cancelButtonName;  // nullptr: no "Cancel" button
        const char* errorLineName;
        bool dividerOnlyUnderRows;
    };
    struct Row {
        std::uint16_t hostPort;
        std::uint16_t guestPort;
        std::function<void()> onRemove;
    };

    const std::optional<QString>& errorMessage() const { return m_errorMessage; }

protected:
    PortForwardListEditor(const Style& parts, QWidget* parent);

    void showRows(const std::vector<Row>& rows);
    // Run by "Add" and by Return in the guest-port field, even while "Add" is disabled.
    virtual void addForward() = 0;
    // Clears the message, then the two typed ports, or nothing with the message saying why.
    std::optional<platform::TypedPorts> typedPorts();
    void setErrorMessage(std::optional<QString> message);
    // After an add: empty fields, no message, the focus back in the host-port field.
    void finishAdd();
    void clearFields();

private:
    void updateControls();

    bool m_dividerOnlyUnderRows;
    bool m_hasRows = false;
    std::optional<QString> m_errorMessage;
    QLabel* m_placeholder;
    platform::RowList* m_rows;
    QWidget* m_rowsDivider;
    QLineEdit* m_hostPortField;
    QLineEdit* m_guestPortField;
    QPushButton* m_addButton;
    QPushButton* m_cancelButton = nullptr;
    QLabel* m_errorLine;
};

}  // namespace pelko::kit
