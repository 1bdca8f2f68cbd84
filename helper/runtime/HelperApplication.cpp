// Input reaches the application twice, once for the platform window and once for the widget
// inside it; the filter acts at the first delivery, before any widget has seen it (a key-down's
// shortcut check comes earlier still, and goes to the focus widget).
#include "helper/runtime/HelperApplication.h"

#include "helper/runtime/TerminationSignalNotifier.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QWidget>
#include <QWindow>

namespace pelko::helper {

HelperApplication::HelperApplication(int& argc, char** argv)
    : QApplication(argc, argv),
      m_eventFilter([this] { terminate(); }, [this] { hideApplication(); }),
      m_terminationSignal(new TerminationSignalNotifier(this)) {
    setQuitOnLastWindowClosed(false);
    connect(m_terminationSignal, &TerminationSignalNotifier::terminationRequested, this, [this] {
        m_terminationSignalled = true;
        terminate();
        answerWaitingAlerts();
    });
    connect(this, &QGuiApplication::lastWindowClosed, this, &HelperApplication::lastWindowDidClose);
}

HelperApplication::~HelperApplication() = default;

HelperApplication* HelperApplication::instance() {
    return qobject_cast<HelperApplication*>(QCoreApplication::instance());
}

bool HelperApplication::notify(QObject* receiver, QEvent* event) {
    if (receiver && m_eventFilter.consumes(event, receiver->isWindowType()))
        return true;
    return QApplication::notify(receiver, event);
}

void HelperApplication::terminate() {
    if (m_terminating)
        return;
    if (m_delegate && m_delegate->applicationShouldTerminate() == TerminateReply::terminateCancel)
        return;
    m_terminating = true;
    if (m_delegate)
        m_delegate->applicationWillTerminate();
    exit(m_exitStatus);
}

void HelperApplication::answerWaitingAlerts() {
    for (QWidget* window : topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(window);
        if (!alert || !alert->isVisible())
            continue;
        if (QAbstractButton* escape = alert->escapeButton())
            escape->click();
        else
            alert->reject();
    }
}

void HelperApplication::hideApplication() {
    for (QWidget* window : topLevelWidgets())
        if (window->isVisible())
            window->showMinimized();
}

void HelperApplication::lastWindowDidClose() {
    if (m_delegate && m_delegate->applicationShouldTerminateAfterLastWindowClosed())
        terminate();
}

}  // namespace pelko::helper
