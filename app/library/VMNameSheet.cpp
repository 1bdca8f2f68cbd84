/*
 * Runs a form that takes a name, hands it to a piece of work off the main thread and closes once
 * that succeeds. Two flags, m_isWorking and m_isRefused, decide together with the trimmed name
 * what updateButtons lets the user press. confirm raises the first flag and queues the work; the
 * outcome travels back through the main queue to finished, which shows an alert or calls m_close.
 * The widgets are touched on the main thread only, and the worker gets copies of the work and the
 * name.
 */
#include "app/library/VMNameSheet.h"

#include "app/library/SheetForm.h"
#include "app/library/TitledAlert.h"
#include "app/library/VMRowView.h"
#include "kit/bundle/LeftOutOfCopyError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/widgets/SheetWindow.h"
#include "platform/widgets/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::app {

using platform::TextStyle;

VMNameSheet::VMNameSheet(Texts texts, Work work, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      m_idPrefix(texts.idPrefix),
      m_failureTitle(texts.failureTitle),
      m_leftOutTitle(texts.leftOutTitle),
      m_work(std::move(work)),
      m_close(std::move(close)) {
    setObjectName(m_idPrefix);
    setMinimumWidth(400);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto* title = TextStyle::label(texts.title, TextStyle::headline, this);
    title->setObjectName(m_idPrefix + ".title");
    title->setWordWrap(true);
    layout->addWidget(title);

    m_name = new QLineEdit(this);
    m_name->setObjectName(m_idPrefix + ".nameField");
    m_name->setPlaceholderText(texts.placeholder);
    layout->addWidget(m_name);
    // updateButtons uses both buttons, which do not exist yet, so the field's text must not be set
    // before they are built further down.
    connect(m_name, &QLineEdit::textChanged, this, &VMNameSheet::updateButtons);

    m_note = TextStyle::label(texts.note, TextStyle::caption, this);
    m_note->setObjectName(m_idPrefix + ".note");
    m_note->setWordWrap(true);
    TextStyle::makeSecondary(m_note);
    layout->addWidget(m_note);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancelButton = new QPushButton("Cancel", this);
    m_cancelButton->setObjectName(m_idPrefix + ".cancelButton");
    // In a dialog an auto-default button takes over Return while it has the focus; with this off,
    // Return stays with the confirming button.
    m_cancelButton->setAutoDefault(false);
    m_confirmButton = new QPushButton(texts.confirm, this);
    m_confirmButton->setObjectName(m_idPrefix + ".confirmButton");
    m_confirmButton->setDefault(true);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_confirmButton);
    layout->addLayout(buttons);
    connect(m_cancelButton, &QPushButton::clicked, this, [this] {
        if (!m_isWorking)
            m_close();
    });
    connect(m_confirmButton, &QPushButton::clicked, this, &VMNameSheet::confirm);
    updateButtons();
}

// make runs while SheetWindow::present is still on the stack, which is why it may fill the local
// content by reference and content can be used right after.
void VMNameSheet::present(const Make& make, const QString& windowTitle, QWidget* window,
                          std::function<void()> closed) {
    QPointer<VMNameSheet> content;
    auto* sheet = platform::SheetWindow::present(
        window, windowTitle, "",
        [&](std::function<void()> close) { return content = make(std::move(close)); }, std::move(closed));
    sheet->setObjectName(content->m_idPrefix + ".sheet");
    // This outlives the call, so it holds its own QPointer. Cancelling is refused while the work
    // runs, and allowed again if the content is gone.
    sheet->setCanCancel([content] { return !content || !content->isWorking(); });
}

QString VMNameSheet::trimmedName() const {
    return VMRowView::trimmedName(m_name->text());
}

void VMNameSheet::setRefusal(const QString& note) {
    setNote(note);
    m_isRefused = true;
    updateButtons();
}

void VMNameSheet::allow(const QString& note) {
    setNote(note);
    m_isRefused = false;
    updateButtons();
}

void VMNameSheet::setNote(const QString& note) {
    m_note->setText(note);
    // A note that grows after the sheet opened must not be cut off: the sheet grows with it. The
    // content's own layout already knows the new text; the sheet's learns it only later.
    const int missing = layout()->totalHeightForWidth(width()) - height();
    if (window() != this && missing > 0)
        window()->resize(window()->width(), window()->height() + missing);
}

void VMNameSheet::setName(const QString& name) {
    m_name->setText(name);
}

// The checks are repeated here because a subclass can call this without going through the button,
// whose enabled state covers the same conditions.
void VMNameSheet::confirm() {
    const QString name = trimmedName();
    if (name.isEmpty() || m_isWorking || m_isRefused)
        return;
    // Raised before the work is queued, so a second confirm cannot start it twice.
    m_isWorking = true;
    updateButtons();
    // The sheet may be destroyed while the work runs. The worker only carries this pointer along;
    // it is tested and followed on the main queue.
    QPointer<VMNameSheet> self(this);
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([self, work = m_work, name] {
            Outcome outcome;
            try {
                // A work that returns none leaves both fields of the outcome unset, which finished
                // takes as success.
                outcome.failure = work(name);
            } catch (const kit::LeftOutOfCopyError& error) {
                // Has a handler of its own because the copy exists: either handler below would
                // report it as a failure and leave the sheet open.
                outcome.leftOut = QString::fromStdString(error.what());
            } catch (const std::exception& error) {
                outcome.failure = QString::fromStdString(error.what());
            } catch (...) {
                // An empty string, not an unset value: the failure still counts, and finished
                // supplies the general text for it.
                outcome.failure = QString();
            }
            platform::DispatchQueue::main().async([self, outcome] {
                if (self)
                    self->finished(outcome);
            });
        });
}

void VMNameSheet::finished(const Outcome& outcome) {
    // Cleared before anything else, so after a failure the buttons work again and the user can
    // correct the name and retry.
    m_isWorking = false;
    updateButtons();
    if (outcome.failure) {
        SheetForm::showErrorAlert(
            this, m_idPrefix + ".errorAlert", m_failureTitle,
            outcome.failure->isEmpty() ? QString("An unknown error occurred.") : *outcome.failure);
        return;
    }
    if (!outcome.leftOut) {
        m_close();
        return;
    }
    // The copy stands: once its lack is read, the sheet has done its work. Read over the sheet,
    // which keeps Cancel and the button off meanwhile.
    m_isWorking = true;
    updateButtons();
    auto* alert = makeTitledAlert(this, m_idPrefix + ".leftOutAlert", QMessageBox::Warning, m_leftOutTitle,
                                  *outcome.leftOut);
    alert->addButton("OK", QMessageBox::AcceptRole);
    QPointer<VMNameSheet> self(this);
    // The outcome is already settled, so the sheet closes however the alert is ended. The flag is
    // dropped before m_close, and the sheet is not touched after that call.
    connect(alert, &QMessageBox::finished, this, [self] {
        if (!self)
            return;
        self->m_isWorking = false;
        self->m_close();
    });
    alert->open();
}

void VMNameSheet::updateButtons() {
    m_cancelButton->setEnabled(!m_isWorking);
    m_confirmButton->setEnabled(!m_isWorking && !m_isRefused && !trimmedName().isEmpty());
}

}  // namespace pelko::app
