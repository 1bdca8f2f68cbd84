/*
 * Shows a list of port forwards above a pair of fields for typing a new one. Edits, new rows and
 * error changes all lead to updateControls, which derives the placeholder and the buttons from the
 * field texts, m_hasRows and m_errorMessage. The Add button and Return in the guest field both run
 * addForward; typedPorts reads and checks the fields, and finishAdd readies them for the next
 * pair.
 */
#include "kit/widgets/PortForwardListEditor.h"

#include "kit/widgets/PortForwardRowView.h"
#include "platform/widgets/ReturnKeyAction.h"
#include "platform/widgets/RowList.h"
#include "platform/widgets/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::kit {

// The toolkit pieces every editor is made of.
using namespace platform;

namespace {

constexpr int fieldWidth = 80;

QLineEdit* portField(const char* name, const QString& placeholder, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setPlaceholderText(placeholder);
    field->setFixedWidth(fieldWidth);
    return field;
}

QPushButton* button(const char* name, const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    // In a dialog an auto-default button would answer Return, which the port fields handle
    // themselves.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

PortForwardListEditor::PortForwardListEditor(const Style& parts, QWidget* parent)
    : ListFrame(parent), m_dividerOnlyUnderRows(parts.dividerOnlyUnderRows) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_placeholder = TextStyle::label("No port forwards", TextStyle::subheadline, this);
    m_placeholder->setObjectName(parts.placeholderName);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setContentsMargins(0, 10, 0, 10);
    TextStyle::makeSecondary(m_placeholder);
    layout->addWidget(m_placeholder);
    m_rows = new RowList(this);
    m_rows->setObjectName("portForwardRows");
    layout->addWidget(m_rows);
    m_rowsDivider = ListFrame::makeDivider(0, this);
    layout->addWidget(m_rowsDivider);

    auto* input = new QWidget(this);
    auto* inputLayout = new QHBoxLayout(input);
    inputLayout->setContentsMargins(10, 8, 10, 8);
    inputLayout->setSpacing(6);
    m_hostPortField = portField(parts.hostFieldName, "Host port", input);
    m_guestPortField = portField(parts.guestFieldName, "Guest port", input);
    m_addButton = button(parts.addButtonName, "Add", input);
    inputLayout->addWidget(m_hostPortField);
    inputLayout->addWidget(TextStyle::symbol("arrow.right", TextStyle::caption, input));
    inputLayout->addWidget(m_guestPortField);
    inputLayout->addWidget(m_addButton);
    // The Cancel button exists only when the style names it, hence the null check in
    // updateControls.
    if (parts.cancelButtonName) {
        m_cancelButton = button(parts.cancelButtonName, "Cancel", input);
        inputLayout->addWidget(m_cancelButton);
        connect(m_cancelButton, &QPushButton::clicked, this, &PortForwardListEditor::clearFields);
    }
    inputLayout->addStretch(1);
    layout->addWidget(input);

    m_errorLine = TextStyle::label(QString(), TextStyle::caption, this);
    m_errorLine->setObjectName(parts.errorLineName);
    m_errorLine->setContentsMargins(10, 0, 10, 6);
    m_errorLine->setWordWrap(true);
    TextStyle::makeError(m_errorLine);
    m_errorLine->hide();
    layout->addWidget(m_errorLine);
    // Takes up spare height, so that the input stays right under the rows.
    layout->addStretch(1);

    // Return walks through the form: from the host port to the guest port, then to adding. The
    // second step calls addForward without asking whether the Add button is enabled.
    ReturnKeyAction::install(m_hostPortField, [this] { m_guestPortField->setFocus(Qt::OtherFocusReason); });
    ReturnKeyAction::install(m_guestPortField, [this] { addForward(); });
    connect(m_addButton, &QPushButton::clicked, this, [this] { addForward(); });
    connect(m_hostPortField, &QLineEdit::textChanged, this, &PortForwardListEditor::updateControls);
    connect(m_guestPortField, &QLineEdit::textChanged, this, &PortForwardListEditor::updateControls);
    // No text has changed yet, so the first state of the placeholder and buttons has to be set by
    // hand, once all of them exist.
    updateControls();
}

// Replaces what the list shows; text being typed into the fields is left alone. m_hasRows has to
// be set before the divider and updateControls, which depend on it. With no rows the divider hides
// only if the style asked for it under rows alone.
void PortForwardListEditor::showRows(const std::vector<Row>& rows) {
    std::vector<QWidget*> views;
    for (const auto& row : rows)
        views.push_back(new PortForwardRowView(row.hostPort, row.guestPort, row.onRemove));
    m_rows->setRows(views, 10);
    m_hasRows = !rows.empty();
    m_rowsDivider->setVisible(m_hasRows || !m_dividerOnlyUnderRows);
    updateControls();
}

// Clears the old message first, so a successful read leaves none behind. On a refusal the message
// is shown and the fields keep their text for correction.
std::optional<TypedPorts> PortForwardListEditor::typedPorts() {
    setErrorMessage(std::nullopt);
    auto typed = TypedPorts::read(m_hostPortField->text(), m_guestPortField->text());
    if (auto* message = std::get_if<QString>(&typed)) {
        setErrorMessage(std::move(*message));
        return std::nullopt;
    }
    return std::get<TypedPorts>(typed);
}

void PortForwardListEditor::setErrorMessage(std::optional<QString> message) {
    // Stored before updateControls runs, because a standing message by itself keeps Cancel
    // enabled.
    m_errorMessage = std::move(message);
    m_errorLine->setText(m_errorMessage.value_or(QString()));
    m_errorLine->setVisible(m_errorMessage.has_value());
    updateControls();
}

void PortForwardListEditor::finishAdd() {
    clearFields();
    m_hostPortField->setFocus(Qt::OtherFocusReason);
}

// Clearing a field that has text emits textChanged, so updateControls may run while the old
// message still stands. Resetting the message last settles the final state, also when both fields
// were already empty and no signal came.
void PortForwardListEditor::clearFields() {
    m_hostPortField->clear();
    m_guestPortField->clear();
    setErrorMessage(std::nullopt);
}

// Recomputes everything from the current state, so it may be called at any time and repeatedly.
// Text is not trimmed: a single space counts as typed. With "80" as host port and no guest port,
// the placeholder is hidden, Add is disabled and Cancel is enabled.
void PortForwardListEditor::updateControls() {
    const bool hostEmpty = m_hostPortField->text().isEmpty();
    const bool guestEmpty = m_guestPortField->text().isEmpty();
    // While the list is empty the placeholder keeps its room when typing hides it, so that the
    // fields never move under the pointer of a person typing into them.
    QSizePolicy policy = m_placeholder->sizePolicy();
    // Once there are rows the hidden placeholder gives up its room; otherwise a gap would stay
    // above them.
    policy.setRetainSizeWhenHidden(!m_hasRows);
    m_placeholder->setSizePolicy(policy);
    m_placeholder->setVisible(!m_hasRows && hostEmpty && guestEmpty);
    m_addButton->setEnabled(!hostEmpty && !guestEmpty);
    if (m_cancelButton)
        m_cancelButton->setEnabled(!hostEmpty || !guestEmpty || m_errorMessage.has_value());
}

}  // namespace pelko::kit
