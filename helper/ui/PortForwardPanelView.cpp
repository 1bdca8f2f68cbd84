/*
 * Builds the sheet's content and ties it to the model in both directions. Adds, removes and
 * closing go out through the model's callbacks, any of which may be unset; new forwards and error
 * texts come back through its signals. The model must exist at construction, when its entries are
 * read, but m_model is a QPointer, so the callbacks do nothing once the model is destroyed.
 */
#include "helper/ui/PortForwardPanelView.h"

#include "helper/ui/PortForwardCallbackListView.h"
#include "helper/ui/PortForwardPanelModel.h"
#include "platform/widgets/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::helper {

using platform::TextStyle;

PortForwardPanelView::PortForwardPanelView(PortForwardPanelModel* model, QWidget* parent)
    : QWidget(parent), m_model(model) {
    setObjectName("portForwardPanel");
    setMinimumWidth(minimumContentWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    m_list = new PortForwardCallbackListView(
        m_model->entries(),
        [this](std::uint16_t hostPort, std::uint16_t guestPort) -> std::optional<QString> {
            if (!m_model)
                return std::nullopt;
            // The old error is cleared before onAdd runs, so an error set during that call stays
            // visible.
            m_model->setExternalError(std::nullopt);
            return m_model->onAdd ? m_model->onAdd(hostPort, guestPort) : std::nullopt;
        },
        [this](std::uint16_t hostPort) {
            if (m_model && m_model->onRemove)
                m_model->onRemove(hostPort);
        },
        this);
    layout->addWidget(m_list, 1);

    m_externalError = TextStyle::label(QString(), TextStyle::caption, this);
    m_externalError->setObjectName("portForwardPanelError");
    m_externalError->setWordWrap(true);
    TextStyle::makeError(m_externalError);
    layout->addWidget(m_externalError);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("portForwardPanelCancel");
    // Otherwise Cancel, once focused, would become the dialog's default button and take Return
    // away from Done.
    cancel->setAutoDefault(false);
    auto* done = new QPushButton("Done", this);
    done->setObjectName("portForwardPanelDone");
    done->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(done);
    layout->addLayout(buttons);

    const auto finish = [this] {
        if (m_model && m_model->onDone)
            m_model->onDone();
    };
    connect(cancel, &QPushButton::clicked, this, finish);
    connect(done, &QPushButton::clicked, this, finish);
    connect(m_model, &PortForwardPanelModel::entriesChanged, this,
            [this] { m_list->setForwards(m_model->entries()); });
    connect(m_model, &PortForwardPanelModel::externalErrorChanged, this,
            &PortForwardPanelView::showExternalError);
    // The signal reports later changes only; this shows an error the model already holds, or hides
    // the empty label.
    showExternalError();
}

void PortForwardPanelView::showExternalError() {
    const auto& error = m_model->externalError();
    m_externalError->setText(error.value_or(QString()));
    m_externalError->setVisible(error.has_value());
}

}  // namespace pelko::helper
