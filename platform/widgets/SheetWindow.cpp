#include "platform/widgets/SheetWindow.h"

#include "platform/widgets/PointerLeft.h"
#include "platform/widgets/WindowPlacement.h"

#include <QApplication>
#include <QPointer>
#include <QWindow>
#include <QVBoxLayout>

#include <memory>

namespace pelko::platform {

SheetWindow::SheetWindow(QWidget* parent, const QString& title, QWidget* content, QSize contentSize)
    : QDialog(parent ? parent->window() : nullptr) {
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    resize(contentSize.expandedTo(content->minimumSizeHint()));
    // Remembered as the keys move: when the sheet ends right after its alert was answered, neither
    // is the active window any more, and no window manager hands the keys on to a window that has
    // just gone too.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        if (focused)
            m_heldTheKeys = holdsTheKeys();
    });
    connect(this, &QDialog::finished, this, [this] {
        returnTheKeys();
        forgetThePointerLeftMeanwhile();
        if (m_ending)
            return;
        m_ending = true;
        if (m_onEnded)
            m_onEnded();
        deleteLater();
    });
}

bool SheetWindow::holdsTheKeys() const {
    for (const QWidget* window = QApplication::activeWindow(); window; window = window->parentWidget())
        if (window == this)
            return true;
    return false;
}

void SheetWindow::forgetThePointerLeftMeanwhile() {
    if (QWidget* covered = parentWidget())
        for (QWidget* widget : covered->findChildren<QWidget*>())
            noteThePointerLeftIfGone(widget);
}

void SheetWindow::returnTheKeys() {
    QWidget* covered = parentWidget();
    if (!covered || !(m_heldTheKeys || holdsTheKeys()))
        return;
    m_heldTheKeys = false;
    covered->activateWindow();
}

SheetWindow* SheetWindow::present(QWidget* parent, const QString& title, const QString& objectName,
                                  const ContentFactory& makeContent, std::function<void()> onEnded) {
    auto sheet = std::make_shared<QPointer<SheetWindow>>();
    QWidget* content = makeContent([sheet] {
        if (*sheet)
            (*sheet)->reject();
    });
    *sheet = new SheetWindow(parent, title, content, content->sizeHint());
    (*sheet)->setObjectName(objectName);
    (*sheet)->setOnEnded(std::move(onEnded));
    (*sheet)->begin();
    return *sheet;
}

void SheetWindow::begin() {
    // Over its window and within that window's screen, a sheet taller or wider than the screen's
    // free area made no larger than it: the dialog's own placement would only move it.
    auto* placement = new WindowPlacement(this);
    if (const QWidget* over = parentWidget())
        placement->placeOver(over->frameGeometry(), over->screen());
    else
        placement->place();
    open();
}

void SheetWindow::reject() {
    if (!m_ending && m_canCancel && !m_canCancel())
        return;
    QDialog::reject();
}

void SheetWindow::end() {
    if (m_ending)
        return;
    m_ending = true;
    done(QDialog::Accepted);
    deleteLater();
}

}  // namespace pelko::platform
