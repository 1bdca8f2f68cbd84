#include "helper/ui/PortForwardCallbackListView.h"

#include "platform/text/NumberText.h"
#include "platform/widgets/RemoveButtonView.h"
#include "platform/widgets/RowList.h"
#include "platform/widgets/TextStyle.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::helper {

using platform::TextStyle;

namespace {

constexpr int fieldWidth = 80;

QLabel* monospaced(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

}  // namespace

PortForwardCallbackListView::PortForwardCallbackListView(std::vector<kit::PortForwardConfig> forwards,
                                                         AddHandler onAdd, RemoveHandler onRemove,
                                                         QWidget* parent)
    : ListFrame(parent), m_onAdd(std::move(onAdd)), m_onRemove(std::move(onRemove)) {
    setObjectName("portForwardList");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_placeholder = TextStyle::label("No port forwards", TextStyle::subheadline, this);
    m_placeholder->setObjectName("portForwardPlaceholder");
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setContentsMargins(0, 10, 0, 10);
    TextStyle::makeSecondary(m_placeholder);
    layout->addWidget(m_placeholder);

    m_rows = new platform::RowList(this);
    m_rows->setObjectName("portForwardRows");
    layout->addWidget(m_rows);

    layout->addWidget(ListFrame::makeDivider(0, this));

    auto* form = new QWidget(this);
    auto* formLayout = new QHBoxLayout(form);
    formLayout->setContentsMargins(10, 8, 10, 8);
    formLayout->setSpacing(6);
    m_hostPortField = new QLineEdit(form);
    m_hostPortField->setObjectName("portForwardHostPortField");
    m_hostPortField->setPlaceholderText("Host port");
    m_hostPortField->setFixedWidth(fieldWidth);
    m_guestPortField = new QLineEdit(form);
    m_guestPortField->setObjectName("portForwardGuestPortField");
    m_guestPortField->setPlaceholderText("Guest port");
    m_guestPortField->setFixedWidth(fieldWidth);
    m_addButton = new QPushButton("Add", form);
    m_addButton->setObjectName("portForwardAddButton");
    m_addButton->setAutoDefault(false);
    formLayout->addWidget(m_hostPortField);
    formLayout->addWidget(TextStyle::symbol("arrow.right", TextStyle::caption, form));
    formLayout->addWidget(m_guestPortField);
    formLayout->addWidget(m_addButton);
    formLayout->addStretch(1);
    layout->addWidget(form);

    m_errorLine = TextStyle::label(QString(), TextStyle::caption, this);
    m_errorLine->setObjectName("portForwardError");
    m_errorLine->setContentsMargins(10, 0, 10, 6);
    m_errorLine->setWordWrap(true);
    TextStyle::makeError(m_errorLine);
    m_errorLine->hide();
    layout->addWidget(m_errorLine);
    layout->addStretch(1);

    // Return is taken here: in a dialog it would also press the default button.
    m_hostPortField->installEventFilter(this);
    m_guestPortField->installEventFilter(this);
    connect(m_addButton, &QPushButton::clicked, this, &PortForwardCallbackListView::addForward);
    connect(m_hostPortField, &QLineEdit::textChanged, this,
            &PortForwardCallbackListView::updatePlaceholderAndAddButton);
    connect(m_guestPortField, &QLineEdit::textChanged, this,
            &PortForwardCallbackListView::updatePlaceholderAndAddButton);

    setForwards(std::move(forwards));
}

void PortForwardCallbackListView::setForwards(std::vector<kit::PortForwardConfig> forwards) {
    m_forwards = std::move(forwards);
    rebuildRows();
    updatePlaceholderAndAddButton();
}

std::optional<std::uint16_t> PortForwardCallbackListView::portFromText(const QString& text) {
    const auto port = platform::parseDecimal<std::uint16_t>(text.toStdString());
    if (!port || *port == 0)
        return std::nullopt;
    return port;
}

bool PortForwardCallbackListView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return ListFrame::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return ListFrame::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (watched == m_hostPortField)
        m_guestPortField->setFocus(Qt::OtherFocusReason);
    else if (watched == m_guestPortField)
        addForward();
    return true;
}

void PortForwardCallbackListView::rebuildRows() {
    std::vector<QWidget*> rows;
    for (const auto& forward : m_forwards) {
        auto* row = new QWidget();
        row->setObjectName("portForwardRow");
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(10, 6, 10, 6);
        rowLayout->setSpacing(6);
        rowLayout->addWidget(monospaced(QString("localhost:%1").arg(forward.hostPort), row));
        rowLayout->addWidget(TextStyle::symbol("arrow.right", TextStyle::caption, row));
        rowLayout->addWidget(monospaced(QString("guest:%1").arg(forward.guestPort), row));
        rowLayout->addStretch(1);
        auto* remove = new platform::RemoveButtonView(
            [this, hostPort = forward.hostPort] {
                if (m_onRemove)
                    m_onRemove(hostPort);
            },
            row);
        remove->setObjectName("portForwardRemoveButton");
        remove->setToolTip("Remove");
        rowLayout->addWidget(remove);
        rows.push_back(row);
    }
    m_rows->setRows(rows, 10);
}

void PortForwardCallbackListView::updatePlaceholderAndAddButton() {
    const bool fieldsEmpty = m_hostPortField->text().isEmpty() && m_guestPortField->text().isEmpty();
    m_placeholder->setVisible(m_forwards.empty() && fieldsEmpty);
    m_addButton->setEnabled(!m_hostPortField->text().isEmpty() && !m_guestPortField->text().isEmpty());
}

void PortForwardCallbackListView::addForward() {
    setErrorMessage(std::nullopt);
    const auto hostPort = portFromText(m_hostPortField->text());
    if (!hostPort) {
        setErrorMessage("Invalid host port");
        return;
    }
    const auto guestPort = portFromText(m_guestPortField->text());
    if (!guestPort) {
        setErrorMessage("Invalid guest port");
        return;
    }
    if (m_onAdd) {
        if (auto error = m_onAdd(*hostPort, *guestPort)) {
            setErrorMessage(std::move(error));
            return;
        }
    }
    clearFields();
    m_hostPortField->setFocus(Qt::OtherFocusReason);
}

void PortForwardCallbackListView::clearFields() {
    m_hostPortField->clear();
    m_guestPortField->clear();
    setErrorMessage(std::nullopt);
}

void PortForwardCallbackListView::setErrorMessage(std::optional<QString> message) {
    m_errorMessage = std::move(message);
    m_errorLine->setText(m_errorMessage.value_or(QString()));
    m_errorLine->setVisible(m_errorMessage.has_value());
}

}  // namespace pelko::helper
