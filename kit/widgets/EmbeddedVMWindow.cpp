// The content view follows the window's size, as a view autoresizing to its superview does.
#include "kit/widgets/EmbeddedVMWindow.h"

#include <QCloseEvent>

namespace pelko::kit {

EmbeddedVMWindow::EmbeddedVMWindow() : QWidget(nullptr, Qt::Window) {}

void EmbeddedVMWindow::setContentView(QWidget* view) {
    if (view == m_contentView)
        return;
    delete m_contentView;
    m_contentView = view;
    if (!view)
        return;
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
}

void EmbeddedVMWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    if (willClose)
        willClose();
    event->accept();
}

void EmbeddedVMWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_contentView)
        m_contentView->setGeometry(rect());
}

}  // namespace pelko::kit
